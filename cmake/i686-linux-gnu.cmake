# Build for 32-bit x86 Linux on an x86-64 host with Debian's multilib
# compilers (g++-multilib). The programs run natively on the host's kernel,
# so the tests need no emulator; it is the nearest a 64-bit machine gets to
# a 32-bit device (armhf cameras and recorders): long, size_t, and unless
# the build asks for 64-bit ones, off_t, ino_t, time_t and the statfs block
# counts are 32 bits wide.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
