# Cross-builds linerec for ppc64el Linux, little-endian, with Debian's g++-powerpc64le-linux-gnu:
#   cmake -S . -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/ppc64el-linux.cmake
# Linked as the native build is, against the C library alone, as Debian
# wants its programs; qemu-ppc64le runs it with -L /usr/powerpc64le-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc64le-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The command-line suite runs on the build machine against this program,
# under qemu; so do the unit tests, built here with -DBUILD_TESTING=ON
# -DLINEREC_TESTS=ON -DLINEREC_GTEST_SOURCE=/usr/src/googletest.
set(BUILD_TESTING OFF CACHE BOOL "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le -L /usr/powerpc64le-linux-gnu)
