#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guards the shared library's ABI with libabigail (Debian's abigail-tools).
#
#   bash scripts/abi.sh check   <build-dir> <arch>   # CI: compare with abi/libqor-<arch>.abi
#   bash scripts/abi.sh refresh <build-dir> <arch>   # on purpose: write a new baseline
#
# <arch> is x86_64 or armhf; <build-dir> holds a debug build (the default or
# armhf preset), whose DWARF describes the types.  Only the public headers'
# types count (--headers-dir include/qor).  check fails on an incompatible
# change (removed or changed functions, changed types: abidiff's bit 8) and
# on tool errors; additions (new exports in a newer version node) only show.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?check or refresh} dir=${2:?build directory} arch=${3:?x86_64 or armhf}
lib=$(readlink -f "$dir/libqor.so")
baseline=abi/libqor-$arch.abi

case $mode in
  refresh)
    abidw --headers-dir include/qor --headers-dir "$dir/include/qor" --drop-private-types --no-show-locs \
          --no-corpus-path --no-comp-dir-path --out-file "$baseline" "$lib"
    echo "abi: wrote $baseline from $lib"
    ;;
  check)
    set +e
    abidiff --drop-private-types --headers-dir2 include/qor --headers-dir2 "$dir/include/qor" "$baseline" "$lib"
    rc=$?
    set -e
    # abidiff's result is a bit set: 1 error, 2 usage error, 4 change, 8 incompatible change.
    if (( rc & 11 )); then
      echo "abi: $lib breaks the ABI of $baseline (abidiff result $rc); see README, \"The ABI baseline\"" >&2
      exit 1
    fi
    echo "abi: $lib is compatible with $baseline"
    ;;
  *) echo "usage: $0 check|refresh <build-dir> <arch>" >&2; exit 2 ;;
esac
