# 64-bit ARM; tests run under qemu-aarch64.
set(cmifare_triple aarch64-linux-gnu)
set(cmifare_processor aarch64)
set(cmifare_emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
