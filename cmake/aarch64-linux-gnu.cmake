# Cross toolchain for the arm64 tunnel server: Debian's g++-aarch64-linux-gnu with the arm64
# OpenSSL of the multiarch tree (libssl-dev:arm64). Header-only Boost is shared with the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Otherwise find_library may settle on the host's x86-64 libcrypto.a.
set(CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX "")
find_program(VELK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VELK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_QEMU_AARCH64})
endif()
