#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in release mode, measures the library's footprint on
# the target (stripped armhf libqor.so, stack used by each kind of thread;
# scripts/footprint.sh), runs every benchmark (each beside its peer in the
# same run) a few times and prints one table: our figure, the peer's, the
# median ratio and the target from bench/targets.json.
#
#   scripts/bench.sh [--quick] [--repeat N] [--no-footprint] [--plots]
#                    [--only REGEX] [--filter REGEX]
#   --quick         one short run of each, for a smoke test
#   --repeat N      runs of each executable (default 3; medians are quoted)
#   --no-footprint  skip the armhf size and stack step
#   --plots         redraw docs/growth_*.png from this run (scripts/plot_growth.py)
#   --only, --filter  passed to scripts/bench_report.py
# Results: build/bench/results/ (table.md, <bench>.json medians, raw runs).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${QOR_BENCH_JOBS:-8}"
out=build/bench/results
footprint=1
plots=0
report=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-footprint) footprint=0 ;;
    --plots) plots=1 ;;
    --quick) report+=(--quick) ;;
    --repeat|--only|--filter) report+=("$1" "$2"); shift ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$jobs"
mkdir -p "$out"
rm -f "$out/footprint.json"
if [ "$footprint" -eq 1 ]; then
  bash scripts/footprint.sh --out "$out/footprint.json"
fi
status=0
python3 scripts/bench_report.py --bin build/bench/bench --out "$out" "${report[@]}" || status=$?
if [ "$plots" -eq 1 ]; then
  python3 scripts/plot_growth.py "$out/growth_bench.json" docs
fi
exit "$status"
