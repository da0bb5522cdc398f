# Build for 32-bit x86 Linux on an x86-64 host with Debian's multilib
# compilers (g++-12-multilib). The programs run natively on the host's kernel,
# so the tests need no emulator; it is the nearest a 64-bit machine gets to
# a 32-bit device (armhf cameras and recorders): long, size_t, and unless
# the build asks for 64-bit ones, off_t, ino_t, time_t and the statfs block
# counts are 32 bits wide.
#
#   apt-get install g++-12-multilib libc6-dev-i386
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# Debian's g++-multilib cannot be installed beside g++-aarch64-linux-gnu: the
# package that links /usr/include/asm for it conflicts with the cross
# compilers. g++-12-multilib (the compiler's 32-bit runtime) and
# libc6-dev-i386 can; the kernel's x86 headers then come from the 64-bit
# directory, whose asm/ serves both widths, searched after everything else.
set(ROOMWARDEN_I386_ASM)
if(NOT EXISTS /usr/include/asm AND EXISTS /usr/include/x86_64-linux-gnu/asm)
  set(ROOMWARDEN_I386_ASM " -idirafter /usr/include/x86_64-linux-gnu")
endif()

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32${ROOMWARDEN_I386_ASM}")
set(CMAKE_CXX_FLAGS_INIT "-m32${ROOMWARDEN_I386_ASM}")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
