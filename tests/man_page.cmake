# Fails when groff warns about the man page rendered for a terminal of
# WIDTH columns, as it does for a table wider than the line.
#   cmake -DGROFF=groff -DMAN_PAGE=linerec.1 -DWIDTH=72 -P man_page.cmake
execute_process(COMMAND ${GROFF} -t -man -Tascii -rLL=${WIDTH}n -ww -z ${MAN_PAGE}
                RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff at ${WIDTH} columns (status ${status}):\n${warnings}")
endif()
