# 32-bit ARM with Android's own float convention for armeabi-v7a: ARMv7-A,
# Thumb-2, VFPv3-D16, floating-point arguments passed in core registers.
# Debian's soft-float toolchain links it; the build is compiled and linked,
# not run.
set(cmifare_triple arm-linux-gnueabi)
set(cmifare_processor armv7-a)
set(cmifare_arm_flags "-march=armv7-a -mthumb -mfloat-abi=softfp -mfpu=vfpv3-d16")
set(CMAKE_C_FLAGS_INIT "${cmifare_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${cmifare_arm_flags}")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
