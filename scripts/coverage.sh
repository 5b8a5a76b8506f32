#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the library by the test suite: the default
# configuration (Debug, fault-injection hooks on) built with gcov
# instrumentation in build/coverage, the suite run, and gcovr's report of the
# library's own sources (tests, benchmarks, examples left out) printed and
# written as build/coverage/coverage.html.  No threshold is checked.
# Code that tests run only in a forked child that leaves with _exit (the
# descriptor-exhaustion server tests, the write-back's full-disk and
# file-size-limit children) is not counted: such a child writes no counts.
#   scripts/coverage.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-4}
dir=build/coverage
# Atomic counters: the library counts from many threads at once, and plain
# ones lose updates (gcovr then meets negative counts).
flags="--coverage -O0 -fprofile-update=atomic"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQOR_BUILD_TESTS=ON -DQOR_BUILD_EXAMPLES=OFF -DQOR_FAULT_INJECTION=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$dir" -j"$jobs"
# Counts from an earlier run would add to this one's.
find "$dir" -name '*.gcda' -delete
# The build.* checks of the shipped library (its needed libraries, its
# symbols) say nothing of coverage; a failing test still leaves its counts.
ctest --test-dir "$dir" -j"$jobs" --output-on-failure -E '^build\.' || \
  echo "coverage: some tests failed; the report counts what ran" >&2

gcovr --root . --object-directory "$dir" \
  --filter '(core|thread|ipc|asyncfile|net|config|hashmap|exercise)/' \
  --exclude-unreachable-branches --exclude-throw-branches \
  --html-details "$dir/coverage.html" --print-summary --txt "$dir/coverage.txt"
cat "$dir/coverage.txt"
