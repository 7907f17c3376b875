# Fails when groff warns about the man page rendered for a terminal of
# WIDTH columns, as it does for a table wider than the line.
#   cmake -DGROFF=groff -DMAN_PAGE=linerec.1 -DWIDTH=72 -P man_page.cmake
execute_process(COMMAND ${GROFF} -t -man -Tascii -rLL=${WIDTH}n -ww -z ${MAN_PAGE}
                RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff at ${WIDTH} columns (status ${status}):\n${warnings}")
endif()

# Nor may a line of the rendered text run past WIDTH, a file name be
# hyphenated across two lines, or a message read wrong once italics are
# gone.
# As man renders it for such a terminal: two columns short of it.
math(EXPR man_length "${WIDTH} - 2")
execute_process(COMMAND ${GROFF} -t -man -Tascii -rLL=${man_length}n -P-cbou ${MAN_PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE text)
# Brackets and semicolons would join or split the lines as a list.
string(REGEX REPLACE "[][;]" "x" rendered "${text}")
string(REPLACE "\n" ";" rendered "${rendered}")
foreach(line IN LISTS rendered)
  string(LENGTH "${line}" length)
  if(length GREATER WIDTH)
    message(FATAL_ERROR "at ${WIDTH} columns, a line of ${length}: ${line}")
  endif()
endforeach()
if(text MATCHES "[a-z_]-\n *[a-z_]*filename")
  message(FATAL_ERROR "at ${WIDTH} columns, a file name is hyphenated: ${CMAKE_MATCH_0}")
endif()
if(text MATCHES "records records")
  message(FATAL_ERROR "the plain text reads \"records records\"")
endif()
