#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release tarball, build/release/qor-<version>.tar.gz: every file git
# tracks except packaging/ (the recipes name the tarball's checksum, so they
# cannot be inside it), under qor-<version>/, packed reproducibly (sorted
# names, fixed time stamps, owner root, gzip -n): the same sources give the
# same bytes on any machine.
#   bash scripts/release_tarball.sh           build it, print its sha256
#   bash scripts/release_tarball.sh --check   build it and check that the
#       Buildroot package (qor.hash, qor.mk) and the Yocto recipe name its
#       checksum, its name and the licence file as they are in it, and that
#       the Yocto layer's series all give the CMake this build needs
#   bash scripts/release_tarball.sh --update  build it and write its
#       checksums into qor.hash and the recipe (after a change of sources)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-build}
version=$(sed -n 's/^project(qor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=qor-$version
out=build/release
tarball=$out/$name.tar.gz
br_dir=packaging/buildroot/package/qor
recipe=packaging/yocto/recipes-support/qor/qor_$version.bb
layer=packaging/yocto/conf/layer.conf

mkdir -p "$out"
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name"
git ls-files -z -- . ':!:packaging' | tar --null -T - -cf - | tar -xf - -C "$stage/$name"
chmod -R u+rwX,go+rX,go-w "$stage/$name"
(cd "$stage" && tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu -cf - "$name") | gzip -9n >"$tarball"
sha=$(sha256sum "$tarball" | cut -d' ' -f1)
lic_sha=$(sha256sum "$stage/$name/LICENSE" | cut -d' ' -f1)
lic_md5=$(md5sum "$stage/$name/LICENSE" | cut -d' ' -f1)
echo "release: $tarball sha256 $sha"

case "$mode" in
  build) ;;
  --update)
    printf '# SPDX-License-Identifier: MIT\n# Locally computed (bash scripts/release_tarball.sh --update)\nsha256  %s  %s.tar.gz\nsha256  %s  LICENSE\n' \
      "$sha" "$name" "$lic_sha" >"$br_dir/qor.hash"
    sed -i "s/^SRC_URI\[sha256sum\] = .*/SRC_URI[sha256sum] = \"$sha\"/; s/file:\/\/LICENSE;md5=[0-9a-f]*/file:\/\/LICENSE;md5=$lic_md5/" "$recipe"
    echo "release: wrote the checksums into $br_dir/qor.hash and $recipe"
    ;;
  --check)
    bad=0
    fail() { echo "release: $*" >&2; bad=1; }
    grep -qx "sha256  $sha  $name.tar.gz" "$br_dir/qor.hash" || fail "$br_dir/qor.hash does not hold the tarball's sha256 $sha (bash scripts/release_tarball.sh --update)"
    grep -qx "sha256  $lic_sha  LICENSE" "$br_dir/qor.hash" || fail "$br_dir/qor.hash does not hold LICENSE's sha256"
    grep -q "^QOR_VERSION = $version\$" "$br_dir/qor.mk" || fail "$br_dir/qor.mk is not at version $version"
    grep -q '^QOR_SOURCE = qor-$(QOR_VERSION).tar.gz$' "$br_dir/qor.mk" || fail "$br_dir/qor.mk does not name the tarball"
    grep -q '^QOR_LICENSE_FILES = LICENSE$' "$br_dir/qor.mk" || fail "$br_dir/qor.mk names another licence file"
    grep -qx "SRC_URI\[sha256sum\] = \"$sha\"" "$recipe" || fail "$recipe does not hold the tarball's sha256 $sha"
    grep -q "file://LICENSE;md5=$lic_md5\"" "$recipe" || fail "$recipe: LIC_FILES_CHKSUM is not LICENSE's md5 $lic_md5"
    grep -q '/qor-${PV}.tar.gz' "$recipe" || fail "$recipe does not fetch qor-\${PV}.tar.gz"
    # The tarball unpacks into the directory both expect, with the sources
    # the plain configure line builds, and no build tree.
    tar -tzf "$tarball" >"$stage/list"
    for f in "$name/CMakeLists.txt" "$name/LICENSE" "$name/cmake/libqor.map" "$name/include/qor/qor.h"; do
      grep -qx "$f" "$stage/list" || fail "the tarball lacks $f"
    done
    if grep -qE "^$name/(build|build-[^/]*|packaging)/" "$stage/list"; then fail "the tarball holds a build tree or packaging/"; fi
    if grep -qv "^$name/" "$stage/list"; then fail "the tarball holds files outside $name/"; fi
    # Each Yocto series the layer claims ships a CMake at least as new as
    # the one the build declares.
    need=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    declare -A series_cmake=([kirkstone]=3.22 [scarthgap]=3.28)
    for s in $(sed -n 's/^LAYERSERIES_COMPAT_qor = "\(.*\)"/\1/p' "$layer"); do
      have=${series_cmake[$s]:-}
      if [ -z "$have" ]; then fail "$layer claims $s, whose CMake was not checked"; continue; fi
      [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | head -n1)" = "$need" ] || fail "$s ships CMake $have, the build needs $need"
    done
    grep -q '^LAYERDEPENDS_qor = "core"$' "$layer" || fail "$layer: LAYERDEPENDS_qor is not \"core\""
    [ $bad -eq 0 ] || exit 1
    echo "release: the Buildroot package and the Yocto recipe match $tarball"
    ;;
  *) echo "usage: bash scripts/release_tarball.sh [--check|--update]" >&2; exit 2 ;;
esac
