# Cross-builds linerec for s390x Linux, big-endian, with Debian's g++-s390x-linux-gnu:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux.cmake
# Linked as the native build is, against the C library alone, as Debian
# wants its programs; qemu-s390x runs it with -L /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The command-line suite runs on the build machine against this program,
# under qemu; so do the unit tests, built here with -DBUILD_TESTING=ON
# -DLINEREC_TESTS=ON -DLINEREC_GTEST_SOURCE=/usr/src/googletest.
set(BUILD_TESTING OFF CACHE BOOL "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
