#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts an SPDX licence identifier line (MIT) at the top of every source,
# header, script and build file of the tree (the files git tracks), in the
# file type's own comment syntax and after a "#!" line; a file that already
# carries an identifier in its first lines is left alone, so running it twice
# changes nothing.  Data (test inputs, fuzz corpora, JSON, ABI lists, images)
# and prose are not touched.
#
#   bash scripts/spdx.sh            # add the missing lines
#   bash scripts/spdx.sh --check    # list files without one; fails if any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
[ "${1:-}" = "--check" ] && check=1
id="SPDX-License-Identifier: MIT"

# The comment that carries the identifier for one path; empty: not ours.
comment_for() {
  case $1 in
    fuzz/corpus/*) ;;
    *.c | *.h | *.h.in | *.map | *.dox) echo "/* $id */" ;;
    *.cpp | *.cc | *.hpp) echo "// $id" ;;
    *.sh | *.py | *.cmake | *.cmake.in | *.pc.in | */CMakeLists.txt | CMakeLists.txt | *.mk | \
      *Config.in | *Doxyfile.in | *.bb | *.bbappend | *.conf | *.desc) echo "# $id" ;;
    *)
      # Extensionless scripts (.ci/run): those that start with "#!".
      if [[ $(basename "$1") != *.* ]] && head -c 2 "$1" 2>/dev/null | grep -q '^#!'; then echo "# $id"; fi
      ;;
  esac
}

missing=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  line=$(comment_for "$f")
  [ -n "$line" ] || continue
  if head -n 5 "$f" | grep -q "SPDX-License-Identifier:"; then continue; fi
  if [ $check -eq 1 ]; then
    echo "spdx: no identifier: $f"
    missing=$((missing + 1))
    continue
  fi
  tmp=$(mktemp "${f}.spdx.XXXXXX")
  keep=0  # leading lines that must stay first: "#!", then a Python coding line
  if head -n 1 "$f" | grep -q '^#!'; then
    keep=1
    if sed -n 2p "$f" | grep -qE '^#.*coding[:=]'; then keep=2; fi
  fi
  if [ $keep -gt 0 ]; then
    { head -n $keep "$f"; echo "$line"; tail -n +$((keep + 1)) "$f"; } > "$tmp"
  else
    { echo "$line"; cat "$f"; } > "$tmp"
  fi
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
  echo "spdx: $f"
done < <(git ls-files -z)

if [ $check -eq 1 ] && [ $missing -gt 0 ]; then
  echo "spdx: $missing file(s) lack an identifier; run bash scripts/spdx.sh" >&2
  exit 1
fi
exit 0
