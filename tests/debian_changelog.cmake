# Fails when the Debian changelog written from CHANGELOG.md does not begin
# with an entry for VERSION, or holds a line outside an entry's format.
#   cmake -DSCRIPT=debian-changelog.cmake -DCHANGELOG=CHANGELOG.md -DVERSION=1.2 -DOUT=changelog -P debian_changelog.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CHANGELOG} -DOUT=${OUT} "-DMAINTAINER=m <m@example.invalid>"
                        -DEPOCH=0 -P ${SCRIPT} COMMAND_ERROR_IS_FATAL ANY)
file(READ ${OUT} text)
string(REGEX MATCH "^[^\n]*" first "${text}")
if(NOT first STREQUAL "linerec (${VERSION}) unstable; urgency=medium")
  message(FATAL_ERROR "the changelog's first line is \"${first}\", not an entry for ${VERSION}")
endif()
# Lines as list items: the entries' semicolons first made harmless.
string(REPLACE ";" "," text "${text}")
string(REPLACE "\n" ";" lines "${text}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^(linerec \\([0-9.]+\\) unstable, urgency=medium|  \\* .+|    .+| -- .+  .+|)$")
    message(FATAL_ERROR "a line outside an entry's format: \"${line}\"")
  endif()
endforeach()
