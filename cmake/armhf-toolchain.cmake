# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit ARM (armhf) with Debian's cross toolchain; tests
# run under qemu-arm with the armhf sysroot the toolchain packages install.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QOR_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QOR_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QOR_ARMHF_TRIPLE}-g++)
set(QOR_ARMHF_SYSROOT /usr/${QOR_ARMHF_TRIPLE} CACHE PATH "armhf runtime root for qemu-arm")

set(CMAKE_FIND_ROOT_PATH ${QOR_ARMHF_SYSROOT} ${CMAKE_FIND_ROOT_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${QOR_ARMHF_SYSROOT})
