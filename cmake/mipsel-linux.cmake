# Cross-builds linerec for 32-bit little-endian MIPS Linux (mipsel), with
# Debian's g++-mipsel-linux-gnu:
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux.cmake
# Linked as the native build is, against the C library alone, as Debian
# wants its programs; qemu-mipsel runs it with -L /usr/mipsel-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The command-line suite runs on the build machine against this program,
# under qemu; so do the unit tests, built here with -DBUILD_TESTING=ON
# -DLINEREC_TESTS=ON -DLINEREC_GTEST_SOURCE=/usr/src/googletest.
set(BUILD_TESTING OFF CACHE BOOL "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
