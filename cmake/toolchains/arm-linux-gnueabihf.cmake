# 32-bit ARM with hardware floating point (Debian armhf, ARMv7):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TANDEM_TARGET_TRIPLE arm-linux-gnueabihf)
set(TANDEM_TARGET_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
# GCC notes on every std::vector iterator that the 32-bit ARM ABI passed
# differently before GCC 7.1: nothing here mixes code from compilers that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
