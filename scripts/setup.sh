#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt-get, whatever this machine lacks:
#   bash scripts/setup.sh build   the demo and the default test suite
#   bash scripts/setup.sh all     everything CI runs (the default): sanitizers'
#                                 clang, cross compilers, qemu (user mode and
#                                 the emulated device), benchmarks' peers,
#                                 Doxygen, abigail, Debian packaging tools
# It prints what it installs.  Safe to run again: packages that are already
# installed are skipped and nothing is downloaded then.
set -euo pipefail

what=${1:-all}
build_packages=(
  build-essential cmake ninja-build pkg-config python3
  googletest libgtest-dev relacy-dev
)
all_packages=(
  "${build_packages[@]}"
  libbenchmark-dev
  g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf qemu-user
  g++-arm-linux-gnueabi gcc-arm-linux-gnueabi
  qemu-system-arm cpio
  clang libclang-rt-14-dev clang-tidy gcovr
  libspdlog-dev libinih-dev zlib1g-dev
  doxygen gnuplot-nox
  abigail-tools
  dpkg-dev lintian
)
case "$what" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${all_packages[@]}") ;;
  *) echo "usage: bash scripts/setup.sh [build|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup ($what): every package is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup ($what): installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
