# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu, binutils-aarch64-linux-gnu). Test programs, and the
# daemon the end-to-end tests start, run under qemu-user (qemu-user-static).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Debian's cross compiler already knows where the AArch64 headers and
# libraries live (/usr/aarch64-linux-gnu and /usr/lib/gcc-cross), so no
# CMAKE_SYSROOT is set: passing --sysroot would point it at
# /usr/aarch64-linux-gnu/usr/..., which does not exist.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ROOMWARDEN_CROSS_TRIPLE aarch64-linux-gnu)
set(ROOMWARDEN_TARGET_ROOT /usr/${ROOMWARDEN_CROSS_TRIPLE}
    CACHE PATH "Root of the target's libraries, for the linker search and for qemu's -L")

# GoogleTest's own project enables C as well as C++.
set(CMAKE_C_COMPILER ${ROOMWARDEN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROOMWARDEN_CROSS_TRIPLE}-g++)

# Libraries and headers from the target's root only; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${ROOMWARDEN_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The statically linked qemu-user needs no host libraries of its own; -L
# makes it load the AArch64 dynamic loader and libc from the target's root.
# gtest_discover_tests, add_test and the end-to-end harness (through
# ROOMWARDEN_EMULATOR) all run target programs through this.
find_program(ROOMWARDEN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
             DOC "qemu-user for AArch64, to run the test programs")
if(NOT ROOMWARDEN_QEMU_AARCH64)
  # Found or not, configuring goes on: the build itself needs no emulator.
  set(ROOMWARDEN_QEMU_AARCH64 /usr/bin/qemu-aarch64-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROOMWARDEN_QEMU_AARCH64} -L ${ROOMWARDEN_TARGET_ROOT})
