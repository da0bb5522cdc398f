# Cross build for 32-bit Arm Linux (armhf: cameras, recorders, kiosks) with
# Debian's cross toolchain (g++-arm-linux-gnueabihf,
# binutils-arm-linux-gnueabihf). Test programs, and the daemon the end-to-end
# tests start, run under qemu-user (qemu-user-static).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

# armv7l, as uname names the processor of an armhf device (and the packaging
# maps it to the Debian architecture armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ROOMWARDEN_CROSS_TRIPLE arm-linux-gnueabihf)
set(ROOMWARDEN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
