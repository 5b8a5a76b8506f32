#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libqor1, libqor-dev, libqor1-dbgsym) for amd64
# and armhf the way a package build does it: a toolchain file (armhf) and
# -DBUILD_TESTING=OFF (so no GoogleTest needed), plus what a Debian package
# build adds, the multiarch library directory (lib/<triplet>), then for each
# architecture: lintian (no error allowed), the pair unpacked into a scratch
# root with the C consumer built and run against it
# (tests/consumer/deb_install.cmake), and for amd64 dpkg-shlibdeps on that
# consumer, which must give `libqor1 (>= 1.1.0)`: the release of the newest
# export it calls (QorLogSetHandler), through the symbols file.  Last, the static
# library, built with the plain line alone: a C program linked with libqor.a
# through the CMake package and through `pkg-config --static` needs no C++
# run time.
# The packages stay in build/pkg-<arch>/; the armhf ones are for a target
# root or a cross sysroot.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
version=$(sed -n 's/^project(qor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

build() {  # <arch> [configure arguments...]
  local arch=$1 dir=build/pkg-$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" "$@" -DBUILD_TESTING=OFF \
        -DCMAKE_INSTALL_LIBDIR=lib/"$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
  # Nothing of the test suite was looked for: GoogleTest is not needed.
  if grep -qE "^(GTest_DIR|GTEST_INCLUDE_DIR|GTEST_LIBRARY)[:=]" "$dir/CMakeCache.txt"; then echo "packages: $dir looked for GoogleTest" >&2; exit 1; fi
  cmake --build "$dir"
  # The API reference goes into libqor-dev when Doxygen is there.
  if command -v doxygen >/dev/null; then cmake --build "$dir" --target docs; fi
  (cd "$dir" && cpack -G DEB)
  echo "packages: lintian on $dir"
  lintian --fail-on error "$dir"/*.deb "$dir"/*.ddeb
}

build amd64
cmake -DDEB_DIR="$src/build/pkg-amd64" -DWORK_DIR="$src/build/pkg-amd64/install-test" \
      -DSOURCE_DIR="$src/tests/consumer" -DMULTIARCH="$(dpkg-architecture -aamd64 -qDEB_HOST_MULTIARCH 2>/dev/null)" \
      -P tests/consumer/deb_install.cmake

# An application package's dependencies, as its own package build computes
# them: dpkg-shlibdeps reads libqor1's symbols (or shlibs) file.
app=build/pkg-amd64/app
rm -rf "$app"
mkdir -p "$app/debian"
dpkg-deb -R build/pkg-amd64/libqor1_"$version"_amd64.deb "$app/debian/libqor1"
printf 'Source: qor-consumer\nMaintainer: nobody <nobody@example.org>\n\nPackage: qor-consumer\nArchitecture: any\nDescription: C consumer of libqor\n' >"$app/debian/control"
cp build/pkg-amd64/install-test/cm/consumer "$app/consumer"
deps=$(cd "$app" && dpkg-shlibdeps -O -Sdebian/libqor1 consumer 2>/dev/null)
echo "packages: dpkg-shlibdeps: $deps"
case "$deps" in
  *"libqor1 (>= 1.1.0)"*) ;;
  *) echo "packages: dpkg-shlibdeps did not give libqor1 (>= 1.1.0), the release of the consumer's newest export" >&2; exit 1 ;;
esac

build armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
cmake -DDEB_DIR="$src/build/pkg-armhf" -DWORK_DIR="$src/build/pkg-armhf/install-test" \
      -DSOURCE_DIR="$src/tests/consumer" -DTOOLCHAIN="$src/cmake/armhf-toolchain.cmake" \
      -DMULTIARCH="$(dpkg-architecture -aarmhf -qDEB_HOST_MULTIARCH 2>/dev/null)" \
      "-DEMULATOR=qemu-arm;-L;/usr/arm-linux-gnueabihf" -P tests/consumer/deb_install.cmake

# The static library for C programs (amd64).
st=build/pkg-static
rm -rf "$st"
cmake -S . -B "$st/build" -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF
cmake --build "$st/build"
cmake --install "$st/build" --prefix "$st/prefix" >/dev/null
cmake -DSOURCE_DIR="$src/tests/consumer" -DPREFIX="$src/$st/prefix" -DWORK_DIR="$src/$st/consumer" \
      -P tests/consumer/static_c.cmake
