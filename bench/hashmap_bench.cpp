// SPDX-License-Identifier: MIT
// The hash map beside std::unordered_map<std::string, void *>, in the same
// run: get of keys that are there (hit) and of keys that are not (miss), in
// a shuffled order, and put of all keys into a new map, at 1,000, 100,000
// and 1,000,000 keys of 8, 16 and 64 characters.  Targets: get at most 0.9x
// the peer at 100,000 and 1,000,000 16-character keys.
//
// The peer gets every advantage: its keys are prebuilt std::strings, so no
// conversion from the C string is timed.  Our put round ends with
// hashmap_remove_all (quiet) and hashmap_destroy, the peer's with its
// destructor.  The get benchmarks also report the heap bytes per entry of
// both full maps (mallinfo2, counted the same way for both; the maps as
// they stand, at whatever load their growth left them).
//
// BM_GetHit and BM_GetMiss time independent lookups, so the processor
// overlaps the misses of several: a throughput.  BM_GetHitChained makes
// each lookup's key depend on the previous result, so their misses come one
// after the other: the latency of one hit.
//
// Args: {keys, key length}.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "qor/hashmap.h"

namespace {

// Distinct keys of exactly `len` characters: a random part, then the index
// in hexadecimal; `first` leads every key, so that the hit and miss sets
// (first 'k' and 'm') share no key.
std::vector<std::string> MakeKeys(size_t n, size_t len, char first, unsigned seed) {
  std::mt19937 rng(seed);
  const char digits[] = "0123456789abcdef";
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; i++) {
    std::string k(len, first);
    size_t v = i;
    for (size_t p = len - 1; p > 0; p--) {
      if (len - p <= 6) {
        k[p] = digits[v % 16];
        v /= 16;
      } else {
        k[p] = digits[rng() % 16];
      }
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<size_t> Shuffled(size_t n, unsigned seed) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

void *Val(size_t i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)); }

size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

enum class Lookups { kHit, kMiss, kHitChained };

void BM_Get(benchmark::State &state, Lookups kind) {
  const bool hit = kind != Lookups::kMiss;
  const bool chained = kind == Lookups::kHitChained;
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t len = static_cast<size_t>(state.range(1));
  const std::vector<std::string> keys = MakeKeys(n, len, 'k', 2024);
  const std::vector<std::string> absent = hit ? std::vector<std::string>() : MakeKeys(n, len, 'm', 2025);
  const std::vector<std::string> &asked = hit ? keys : absent;
  const std::vector<size_t> order = Shuffled(n, 7);
  size_t before = HeapInUse();
  hashmap_table *ours = hashmap_create();
  for (size_t i = 0; i < n; i++) hashmap_put(ours, keys[i].c_str(), Val(i));
  const size_t oursBytes = HeapInUse() - before;
  before = HeapInUse();
  std::unordered_map<std::string, void *> peer;
  for (size_t i = 0; i < n; i++) peer.emplace(keys[i], Val(i));
  const size_t peerBytes = HeapInUse() - before;
  qorbench::Compare(
      state, static_cast<long>(n),
      [&] {
        uintptr_t sum = 0;
        size_t dep = 0;  // 0, known only once the previous lookup is done
        for (size_t i : order) {
          void *v = nullptr;
          sum += static_cast<uintptr_t>(hashmap_get(ours, asked[i ^ dep].c_str(), &v));
          sum += reinterpret_cast<uintptr_t>(v);
          if (chained) dep = v == nullptr;
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        uintptr_t sum = 0;
        size_t dep = 0;
        for (size_t i : order) {
          auto it = peer.find(asked[i ^ dep]);
          void *v = it != peer.end() ? it->second : nullptr;
          sum += reinterpret_cast<uintptr_t>(v);
          if (chained) dep = v == nullptr;
        }
        benchmark::DoNotOptimize(sum);
      });
  state.counters["qor_bytes_per_entry"] = static_cast<double>(oursBytes) / static_cast<double>(n);
  state.counters["peer_bytes_per_entry"] = static_cast<double>(peerBytes) / static_cast<double>(n);
  hashmap_remove_all(ours);
  hashmap_destroy(ours, nullptr, nullptr);
}

void BM_GetHit(benchmark::State &state) { BM_Get(state, Lookups::kHit); }
void BM_GetMiss(benchmark::State &state) { BM_Get(state, Lookups::kMiss); }
void BM_GetHitChained(benchmark::State &state) { BM_Get(state, Lookups::kHitChained); }

void BM_Put(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t len = static_cast<size_t>(state.range(1));
  const std::vector<std::string> keys = MakeKeys(n, len, 'k', 2024);
  qorbench::Compare(
      state, static_cast<long>(n),
      [&] {
        hashmap_table *m = hashmap_create();
        for (size_t i = 0; i < n; i++) hashmap_put(m, keys[i].c_str(), Val(i));
        benchmark::DoNotOptimize(hashmap_size(m));
        hashmap_remove_all(m);
        hashmap_destroy(m, nullptr, nullptr);
      },
      [&] {
        std::unordered_map<std::string, void *> m;
        for (size_t i = 0; i < n; i++) m.emplace(keys[i], Val(i));
        benchmark::DoNotOptimize(m.size());
      });
}

}  // namespace

// A million keys: each round lasts long enough to be timed on its own.
#define QOR_HASHMAP_BENCH(fn, bigIterations)                                                           \
  BENCHMARK(fn)->Args({1000, 8})->Args({1000, 16})->Args({1000, 64});                                 \
  BENCHMARK(fn)->Args({100000, 8})->Args({100000, 16})->Args({100000, 64});                           \
  BENCHMARK(fn)->Args({1000000, 8})->Args({1000000, 16})->Args({1000000, 64})->Iterations(bigIterations)

QOR_HASHMAP_BENCH(BM_GetHit, 9);
QOR_HASHMAP_BENCH(BM_GetMiss, 9);
QOR_HASHMAP_BENCH(BM_Put, 5);
BENCHMARK(BM_GetHitChained)->Args({100000, 16});
BENCHMARK(BM_GetHitChained)->Args({1000000, 16})->Iterations(9);

BENCHMARK_MAIN();
