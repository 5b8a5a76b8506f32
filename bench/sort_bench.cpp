// SPDX-License-Identifier: MIT
// The sort beside std::sort on 1,000,000 words: random, and already sorted.
// Targets: random within 1.2x of std::sort, sorted within 1.5x.
//
// Each round of the random case sorts a fresh copy of the same input on both
// sides (the copy is timed on both sides alike); the sorted case sorts the
// sorted array in place, which leaves it sorted.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "qor/sort.h"

namespace {

constexpr int kWords = 1000000;

std::vector<uint32_t> RandomWords() {
  std::mt19937 rng(77);
  std::vector<uint32_t> v(kWords);
  for (auto &w : v) w = static_cast<uint32_t>(rng());
  return v;
}

void BM_SortRandom1MVsStdSort(benchmark::State &state) {
  const std::vector<uint32_t> input = RandomWords();
  std::vector<uint32_t> a(kWords), b(kWords);
  qorbench::Compare(
      state, kWords,
      [&] {
        memcpy(a.data(), input.data(), kWords * sizeof(uint32_t));
        QorQuickyUnsignalSort(kWords, a.data());
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        memcpy(b.data(), input.data(), kWords * sizeof(uint32_t));
        std::sort(b.begin(), b.end());
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_SortRandom1MVsStdSort)->Unit(benchmark::kMillisecond);

void BM_SortSorted1MVsStdSort(benchmark::State &state) {
  std::vector<uint32_t> a = RandomWords();
  std::sort(a.begin(), a.end());
  std::vector<uint32_t> b = a;
  qorbench::Compare(
      state, kWords,
      [&] {
        QorQuickyUnsignalSort(kWords, a.data());
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        std::sort(b.begin(), b.end());
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_SortSorted1MVsStdSort)->Unit(benchmark::kMillisecond);

// Not a target: a sorted array with its smallest word moved to the end is
// not recognised as ordered, so this shows the introsort itself on nearly
// sorted input.
void BM_SortNearlySorted1MVsStdSort(benchmark::State &state) {
  std::vector<uint32_t> input(kWords);
  for (int i = 0; i < kWords; i++) input[i] = static_cast<uint32_t>(i + 1);
  input[kWords - 1] = 0;
  std::vector<uint32_t> a(kWords), b(kWords);
  qorbench::Compare(
      state, kWords,
      [&] {
        memcpy(a.data(), input.data(), kWords * sizeof(uint32_t));
        QorQuickyUnsignalSort(kWords, a.data());
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        memcpy(b.data(), input.data(), kWords * sizeof(uint32_t));
        std::sort(b.begin(), b.end());
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_SortNearlySorted1MVsStdSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
