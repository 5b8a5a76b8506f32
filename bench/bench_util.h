/* SPDX-License-Identifier: MIT */
// bench/bench_util.h - measuring us beside a peer in the same run.
//
// Shared machines are noisy, so the two sides are timed in alternating
// rounds and the medians are compared: a burst of noise hits both sides
// alike instead of one of them.
#ifndef QOR_BENCH_UTIL_H
#define QOR_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qorbench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs `ours` and `peer` (each doing `opsPerRound` operations per call) in
// alternating rounds for as long as the benchmark loop runs, then reports
// ns/op for both and ours/peer as "ratio" (below 1: we are faster).
template <typename Ours, typename Peer>
void Compare(benchmark::State &state, long opsPerRound, Ours ours, Peer peer) {
  std::vector<double> a, b;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    peer();
    auto t2 = std::chrono::steady_clock::now();
    a.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(opsPerRound));
    b.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(opsPerRound));
  }
  const double ma = Median(a), mb = Median(b);
  state.counters["qor_ns"] = ma;
  state.counters["peer_ns"] = mb;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

// For main(): every program that uses our threads, files, logs or server
// has run a second thread, and glibc's uncontended mutex (the peer of most
// rows) then pays its locked instructions, so the benchmarks run in such a
// process too.
inline void RunASecondThread() { std::thread([] {}).join(); }

}  // namespace qorbench

// BENCHMARK_MAIN() in a process that has already run a second thread.
#define QOR_BENCHMARK_MAIN_AFTER_A_THREAD()                     \
  int main(int argc, char **argv) {                             \
    qorbench::RunASecondThread();                               \
    benchmark::Initialize(&argc, argv);                         \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                        \
    benchmark::Shutdown();                                      \
    return 0;                                                   \
  }

#endif
