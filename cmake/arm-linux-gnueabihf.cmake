# Cross build for 32-bit Arm Linux (armhf: cameras, recorders, kiosks) with
# Debian's cross toolchain (g++-arm-linux-gnueabihf,
# binutils-arm-linux-gnueabihf). Test programs, and the daemon the end-to-end
# tests start, run under qemu-user (qemu-user-static).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Debian's cross compiler already knows where the armhf headers and
# libraries live (/usr/arm-linux-gnueabihf and /usr/lib/gcc-cross), so no
# CMAKE_SYSROOT is set: passing --sysroot would point it at
# /usr/arm-linux-gnueabihf/usr/..., which does not exist.

set(CMAKE_SYSTEM_NAME Linux)
# armv7l, as uname names the processor of an armhf device (and the packaging
# maps it to the Debian architecture armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(ROOMWARDEN_CROSS_TRIPLE arm-linux-gnueabihf)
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
# makes it load the armhf dynamic loader and libc from the target's root.
# gtest_discover_tests, add_test and the end-to-end harness (through
# ROOMWARDEN_EMULATOR) all run target programs through this.
find_program(ROOMWARDEN_QEMU_ARM NAMES qemu-arm-static qemu-arm
             DOC "qemu-user for 32-bit Arm, to run the test programs")
if(NOT ROOMWARDEN_QEMU_ARM)
  # Found or not, configuring goes on: the build itself needs no emulator.
  set(ROOMWARDEN_QEMU_ARM /usr/bin/qemu-arm-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROOMWARDEN_QEMU_ARM} -L ${ROOMWARDEN_TARGET_ROOT})
