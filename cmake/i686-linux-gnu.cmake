# Cross build for 32-bit x86 Linux with Debian's cross toolchain
# (g++-i686-linux-gnu, binutils-i686-linux-gnu). The programs run natively
# on an x86-64 host's kernel, so the tests need no emulator, only the host's
# 32-bit loader and runtime (libc6-i386, lib32stdc++6); it is the nearest a
# 64-bit machine gets to a 32-bit device (armhf cameras and recorders): long,
# size_t, and unless the build asks for 64-bit ones, off_t, ino_t, time_t and
# the statfs block counts are 32 bits wide.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
#
# Not the multilib compiler (gcc -m32): Debian's g++-multilib cannot be
# installed beside g++-aarch64-linux-gnu, whose package set it would remove.

set(CMAKE_SYSTEM_PROCESSOR i686)
set(ROOMWARDEN_CROSS_TRIPLE i686-linux-gnu)
# Empty: the programs run on the host as they are.
set(ROOMWARDEN_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
