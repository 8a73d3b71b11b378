# 32-bit ARM, hard-float calling convention; tests run under qemu-arm.
set(cmifare_triple arm-linux-gnueabihf)
set(cmifare_processor arm)
set(cmifare_emulator qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
