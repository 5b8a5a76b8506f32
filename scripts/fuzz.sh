#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (preset `fuzz`: clang, ASan + UBSan, library
# objects with coverage) and runs each one for a bounded time.  Fails on any
# crash, leak, timeout, memory blow-up or model mismatch.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
#   SECONDS   fuzzing time per target (default: $QOR_FUZZ_SECONDS, else 60)
#   TARGET    config, hashmap, cachebuffer (default: all three)
#
# Every input of fuzz/corpus/<target>/ is first replayed on its own, in a
# fresh process (some faults only show in the first call of a process).
# Fuzzing then starts from a scratch copy of that corpus, so the repository
# is never modified.  Logs and crash inputs go to build/fuzz/runs/; a crash
# input is also printed in base64, so a CI log alone reproduces it:
#   base64 -d > crash && build/fuzz/fuzz/fuzz_<target> crash
# (QOR_FUZZ_TRACE=1 makes the target print each operation it runs.)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${QOR_FUZZ_SECONDS:-60}}
if [ $# -gt 0 ]; then shift; fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(config hashmap cachebuffer); fi
case "$seconds" in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QOR_FUZZ_BUILD_JOBS:-8}"

bin=build/fuzz/fuzz
runs=build/fuzz/runs
mkdir -p "$runs"
# Scratch space on tmpfs where there is one: the configuration target writes
# and syncs a file on every run.
base=${TMPDIR:-/tmp}
if [ -w /dev/shm ]; then base=/dev/shm; fi
scratch=$(mktemp -d "$base/qor-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export QOR_FUZZ_TMPDIR="$scratch/files"
mkdir -p "$QOR_FUZZ_TMPDIR"
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

show_crash() {  # artifact
  local f=$1
  echo "fuzz.sh: failing input $f ($(wc -c <"$f") bytes):"
  if [ "$(wc -c <"$f")" -le 16384 ]; then base64 -w 76 "$f"; fi
}

failed=()
summary=()
for t in "${targets[@]}"; do
  exe=$bin/fuzz_$t
  corpus=fuzz/corpus/$t
  if [ ! -x "$exe" ] || [ ! -d "$corpus" ]; then
    echo "fuzz.sh: unknown target '$t'" >&2
    exit 2
  fi
  printf '\n--- %s: replaying %s\n' "$t" "$corpus"
  replay_failed=0
  for f in "$corpus"/*; do
    if ! "$exe" "$f" >"$runs/$t.replay.log" 2>&1; then
      echo "fuzz.sh: $t fails on $f:"
      grep -E '^\*\*\*|ERROR|SUMMARY|runtime error' "$runs/$t.replay.log" | head -20 || true
      replay_failed=1
    fi
  done
  if [ $replay_failed -ne 0 ]; then
    failed+=("$t (corpus)")
  fi

  printf -- '--- %s: fuzzing for %s s\n' "$t" "$seconds"
  work=$scratch/corpus-$t
  mkdir -p "$work"
  cp "$corpus"/* "$work"/
  max_len=4096
  if [ "$t" = config ]; then max_len=8192; fi  # long lines are cut into several pieces
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  rm -f "$runs/$t"-crash-* "$runs/$t"-leak-* "$runs/$t"-timeout-* "$runs/$t"-oom-* "$runs/$t"-slow-unit-*
  rc=0
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 -timeout=10 \
    -max_len=$max_len -print_final_stats=1 -artifact_prefix="$runs/$t-" "${dict[@]}" "$work" \
    >"$runs/$t.log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$runs/$t.log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$runs/$t.log" | tail -1 || true)
  summary+=("$(printf '%-12s %-6s %10s runs %7s/s  %s' "$t" "$([ $rc -eq 0 ] && echo ok || echo FAIL)" "${execs:-?}" "${rate:-?}" "${cov:-}")")
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    echo "fuzz.sh: $t failed (exit $rc); log: $runs/$t.log"
    grep -E '^\*\*\*|ERROR|SUMMARY|runtime error|==[0-9]+==' "$runs/$t.log" | head -30 || true
    for a in "$runs/$t"-crash-* "$runs/$t"-leak-* "$runs/$t"-timeout-* "$runs/$t"-oom-*; do
      if [ -f "$a" ]; then show_crash "$a"; fi
    done
  fi
done

printf '\n--- fuzz summary (%s s per target)\n' "$seconds"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: FAILED: ${failed[*]}"
  exit 1
fi
