# Writes README.txt, linerec.txt (the manual, rendered by groff), LICENSE.txt
# and CHANGELOG.txt into OUT, with CR LF line ends.
#   cmake -DGROFF=groff -DMAN_PAGE=linerec.1 -DSOURCE=dir -DOUT=dir -P windows-docs.cmake
if(NOT GROFF)
  message(FATAL_ERROR "groff is needed to render the manual as text (Debian: groff-base)")
endif()
execute_process(COMMAND ${GROFF} -t -man -Tascii -P-c -P-b -P-u ${MAN_PAGE}
                OUTPUT_VARIABLE manual RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff failed on ${MAN_PAGE}")
endif()
file(READ ${SOURCE}/README.md readme)
file(READ ${SOURCE}/LICENSE licence)
file(READ ${SOURCE}/CHANGELOG.md changelog)
foreach(name readme manual licence changelog)
  string(REPLACE "\r\n" "\n" text "${${name}}")
  string(REPLACE "\n" "\r\n" ${name} "${text}")
endforeach()
file(WRITE ${OUT}/README.txt "${readme}")
file(WRITE ${OUT}/linerec.txt "${manual}")
file(WRITE ${OUT}/LICENSE.txt "${licence}")
file(WRITE ${OUT}/CHANGELOG.txt "${changelog}")
