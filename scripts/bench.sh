#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs every one of them (each beside
# its peer in the same run) and prints one table of ratios against targets.
#   scripts/bench.sh [--quick]    --quick: shorter runs, for a smoke test
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench
python3 scripts/bench_report.py --bin build/bench/bench --out build/bench/results "$@"
