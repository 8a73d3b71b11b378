# Shared by the toolchain files: Debian's cross compiler for
# `cmifare_triple`, its sysroot under /usr, and, where `cmifare_emulator` is
# set, the user-mode emulator that runs what the build makes. Nothing
# registers the emulator with the kernel, so CMake calls it by name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cmifare_processor})
set(CMAKE_C_COMPILER ${cmifare_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cmifare_triple}-g++)

set(cmifare_sysroot /usr/${cmifare_triple})
set(CMAKE_FIND_ROOT_PATH ${cmifare_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(cmifare_emulator)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${cmifare_emulator} -L ${cmifare_sysroot})
endif()
