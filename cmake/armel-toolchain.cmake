# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit ARM cores below ARMv7 (Debian's armel: ARMv5TE,
# soft float) with Debian's cross toolchain; tests run under qemu-arm with
# the armel sysroot the toolchain packages install, on the core named by
# QOR_ARM_CPU (arm926: ARM926EJ-S, ARMv5TE; arm1136-r2: ARM1136, ARMv6).
# An ARMv6 build adds -march=armv6 to the compiler flags (preset armv6).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QOR_ARMEL_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${QOR_ARMEL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QOR_ARMEL_TRIPLE}-g++)
set(QOR_ARMEL_SYSROOT /usr/${QOR_ARMEL_TRIPLE} CACHE PATH "armel runtime root for qemu-arm")
set(QOR_ARM_CPU arm926 CACHE STRING "the core qemu-arm emulates for the tests")

set(CMAKE_FIND_ROOT_PATH ${QOR_ARMEL_SYSROOT} ${CMAKE_FIND_ROOT_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;${QOR_ARM_CPU};-L;${QOR_ARMEL_SYSROOT})
