# Cross-builds linerec for riscv64 Linux with Debian's g++-riscv64-linux-gnu:
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux.cmake
# Linked as the native build is, against the C library alone, as Debian
# wants its programs; qemu-riscv64 runs it with -L /usr/riscv64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The command-line suite runs on the build machine against this program,
# under qemu; so do the unit tests, built here with -DBUILD_TESTING=ON
# -DLINEREC_TESTS=ON -DLINEREC_GTEST_SOURCE=/usr/src/googletest.
set(BUILD_TESTING OFF CACHE BOOL "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/riscv64-linux-gnu)
