#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy over the library's own sources (checks in .clang-tidy): a
# compile database of the library alone, built with clang in build/tidy, with
# the test and fault-injection hooks compiled in so that they are checked too.  Prints
# every finding and exits 1 if there is one.
#   scripts/tidy.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-4}
dir=build/tidy
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
  -DQOR_BUILD_EXAMPLES=OFF -DQOR_FAULT_INJECTION=ON >/dev/null
# Generated headers (the version header) must exist before the analysis.
cmake --build "$dir" -j"$jobs" >/dev/null

# The library is compiled twice (without and with the test hooks): check the
# hooked objects, the superset of the code, as the database's only entries
# (one per file, so that clang-tidy does not pick either at random).
mkdir -p "$dir/hooked"
python3 - "$dir/compile_commands.json" "$dir/hooked/compile_commands.json" <<'PY'
import json, sys
db = json.load(open(sys.argv[1]))
json.dump([e for e in db if "/qor_obj_hooks.dir/" in e.get("command", e.get("output", ""))],
          open(sys.argv[2], "w"), indent=1)
PY

# The library's translation units only (the database has nothing else, but
# say so: a later option must not widen what is checked).
files='/(core|thread|ipc|asyncfile|net|config|hashmap|exercise)/[^/]*\.cpp$'
log="$dir/tidy.log"
rc=0
"$runner" -clang-tidy-binary "$tidy" -p "$dir/hooked" -j "$jobs" -quiet "$files" >"$log.raw" 2>&1 || rc=$?
sed 's/\x1b\[[0-9;]*m//g' "$log.raw" >"$log"
# One line per finding, deduplicated (a header's finding shows once per
# translation unit that includes it).
findings=$(grep -E '^/.*:[0-9]+:[0-9]+: (warning|error):' "$log" | sed "s#^$PWD/##" | sort -u || true)
if [[ -n $findings ]]; then
  printf '%s\n' "$findings"
  echo "tidy: $(printf '%s\n' "$findings" | wc -l) finding(s); full output in $log" >&2
  exit 1
fi
if (( rc != 0 )); then
  cat "$log" >&2
  echo "tidy: clang-tidy did not run cleanly; see $log" >&2
  exit 1
fi
echo "tidy: no findings"
