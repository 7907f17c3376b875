# Cross-builds linerec for 32-bit x86 Linux (i386) with
# Debian's g++-i686-linux-gnu:
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux.cmake
# Linked as the native build is, against the C library alone, as Debian
# wants its programs. An x86-64 kernel runs it as it is: its suites start it
# through the loader of /usr/i686-linux-gnu, so that it finds that C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Debian's i386 programs run on any i686, which may lack SSE: the sixteen-byte
# chunks then pass in memory, not in SSE registers, which g++ notes; no call
# leaves linerec with one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The command-line suite runs on the build machine against this program; so
# do the unit tests, built here with -DBUILD_TESTING=ON -DLINEREC_TESTS=ON
# -DLINEREC_GTEST_SOURCE=/usr/src/googletest.
set(BUILD_TESTING OFF CACHE BOOL "")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
