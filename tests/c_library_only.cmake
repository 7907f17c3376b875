# Fails when the program needs a shared library beyond the C library and its
# loader (ld64.so.N on s390x and POWER, ld.so.N on MIPS): linerec is to start
# as cheaply as a plain C program.
#   cmake -DREADELF=readelf -DPROGRAM=path/to/linerec -P c_library_only.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+|ld(64)?\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "${PROGRAM} needs ${library}")
  endif()
  message(STATUS "needs ${library}")
endforeach()
