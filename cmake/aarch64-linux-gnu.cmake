# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu, binutils-aarch64-linux-gnu). Test programs, and the
# daemon the end-to-end tests start, run under qemu-user (qemu-user-static).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ROOMWARDEN_CROSS_TRIPLE aarch64-linux-gnu)
set(ROOMWARDEN_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
