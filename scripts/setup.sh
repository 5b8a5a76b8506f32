#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt-get, whatever this machine lacks to build, test,
# cross-compile and benchmark the library.  Safe to run again: packages that
# are already installed are skipped and nothing is downloaded then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  googletest libgtest-dev libbenchmark-dev
  g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf qemu-user
  g++-arm-linux-gnueabi gcc-arm-linux-gnueabi
  relacy-dev
  clang libclang-rt-14-dev
  libspdlog-dev libinih-dev zlib1g-dev
  doxygen gnuplot-nox
  abigail-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
