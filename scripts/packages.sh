#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libqor1, libqor-dev) for amd64 and armhf the way
# a package build does it: a toolchain file (armhf) and -DBUILD_TESTING=OFF,
# nothing else (so a release build, no GoogleTest needed), then unpacks each
# pair into a scratch root and builds and runs the C consumer against it
# (tests/consumer/deb_install.cmake).  The packages stay in build/pkg-<arch>/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

build() {  # <arch> [configure arguments...]
  local arch=$1 dir=build/pkg-$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" "$@" -DBUILD_TESTING=OFF
  # Nothing of the test suite was looked for: GoogleTest is not needed.
  if grep -qE "^(GTest_DIR|GTEST_INCLUDE_DIR|GTEST_LIBRARY)[:=]" "$dir/CMakeCache.txt"; then echo "packages: $dir looked for GoogleTest" >&2; exit 1; fi
  cmake --build "$dir"
  # The API reference goes into libqor-dev when Doxygen is there.
  if command -v doxygen >/dev/null; then cmake --build "$dir" --target docs; fi
  (cd "$dir" && cpack -G DEB)
}

build amd64
cmake -DDEB_DIR="$src/build/pkg-amd64" -DWORK_DIR="$src/build/pkg-amd64/install-test" \
      -DSOURCE_DIR="$src/tests/consumer" -P tests/consumer/deb_install.cmake

build armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
cmake -DDEB_DIR="$src/build/pkg-armhf" -DWORK_DIR="$src/build/pkg-armhf/install-test" \
      -DSOURCE_DIR="$src/tests/consumer" -DTOOLCHAIN="$src/cmake/armhf-toolchain.cmake" \
      "-DEMULATOR=qemu-arm;-L;/usr/arm-linux-gnueabihf" -P tests/consumer/deb_install.cmake
