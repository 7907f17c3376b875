# Cross-builds linerec.exe for 32-bit Windows with Debian's g++-mingw-w64-i686,
# in its POSIX-threads variant, which std::thread needs:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
# GoogleTest, built here for the unit tests, asks for C too.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# SSE2, which every Windows since 8 requires, for the sixteen-byte chunks.
set(CMAKE_CXX_FLAGS_INIT "-msse2")
# One file that runs alone: no runtime DLLs beside it, the threads library
# included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The tests need GoogleTest for Linux; the Windows build is tested through
# the Linux command-line tests, run against linerec.exe.
set(BUILD_TESTING OFF CACHE BOOL "")
