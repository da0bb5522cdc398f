# What the cross builds with Debian's cross toolchains share, included by
# their toolchain files once they have set:
#
#   CMAKE_SYSTEM_PROCESSOR   the target's processor, as uname names it
#   ROOMWARDEN_CROSS_TRIPLE  the toolchain's prefix (aarch64-linux-gnu, ...)
#   ROOMWARDEN_QEMU          the name of qemu-user for the target (qemu-aarch64),
#                            or empty where the host runs the target's
#                            programs itself (i686 on x86-64)
#
# Debian's cross compiler already knows where the target's headers and
# libraries live (/usr/TRIPLE and /usr/lib/gcc-cross), so no CMAKE_SYSROOT is
# set: passing --sysroot would point it at /usr/TRIPLE/usr/..., which does
# not exist.

set(CMAKE_SYSTEM_NAME Linux)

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
# makes it load the target's dynamic loader and libc from the target's root.
# gtest_discover_tests, add_test and the end-to-end harness (through
# ROOMWARDEN_EMULATOR) all run target programs through this. Without an
# emulator they run directly, and the harness takes the daemon to run at
# native speed, with the seccomp filters its tests install.
if(ROOMWARDEN_QEMU)
  find_program(ROOMWARDEN_QEMU_USER NAMES ${ROOMWARDEN_QEMU}-static ${ROOMWARDEN_QEMU}
               DOC "qemu-user for the target, to run the test programs")
  if(NOT ROOMWARDEN_QEMU_USER)
    # Found or not, configuring goes on: the build itself needs no emulator.
    set(ROOMWARDEN_QEMU_USER /usr/bin/${ROOMWARDEN_QEMU}-static)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROOMWARDEN_QEMU_USER} -L ${ROOMWARDEN_TARGET_ROOT})
endif()
