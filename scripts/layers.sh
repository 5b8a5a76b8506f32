#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the library's layers (docs/ARCHITECTURE.md, "Layers"): every
# `#include "..."` of a library source names a header its folder may use.
#
#  - a folder includes its own headers and core/'s;
#  - of the public headers, those of core and of the families it stands on;
#  - only exercise/ reaches into another family's internal header.
#
# Prints each breach as file:line and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

core_public="object log time str sort version export"
declare -A uses=(
  [core]=""
  [thread]="thread"
  [ipc]="msgqueue cachebuffer"
  [asyncfile]="asyncfile asynclog thread msgqueue cachebuffer"
  [net]="server thread"
  [config]="config"
  [hashmap]="hashmap"
  [exercise]="exercise asyncfile asynclog thread msgqueue cachebuffer"
)
# Folders whose internal headers a folder may include besides its own and core's.
declare -A reaches=([exercise]="asyncfile ipc thread")

bad=0
for dir in "${!uses[@]}"; do
  allowed_public=" $core_public ${uses[$dir]} "
  allowed_internal=" $dir core ${reaches[$dir]:-} "
  while IFS=: read -r file line text; do
    inc=${text#*\"}; inc=${inc%%\"*}
    case $inc in
      qor/*)
        name=${inc#qor/}; name=${name%.h}
        [[ $allowed_public == *" $name "* ]] && continue ;;
      */*)
        [[ $allowed_internal == *" ${inc%%/*} "* ]] && continue ;;
      *) continue ;;  # a header beside the file
    esac
    echo "$file:$line: $dir/ may not include \"$inc\""
    bad=1
  done < <(grep -n -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir"/*.cpp "$dir"/*.h 2>/dev/null || true)
done
if (( bad )); then
  echo "layers: breaches above; see docs/ARCHITECTURE.md" >&2
  exit 1
fi
echo "layers: every include keeps to its layer"
