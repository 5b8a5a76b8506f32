// The hash map beside std::unordered_map<std::string, void *>: putting
// 100,000 distinct keys into a new map, and getting them all back in a
// shuffled order.  Targets: get no slower than the peer (ratio <= 1).
//
// The peer gets every advantage: its keys are prebuilt std::strings (short
// enough for the small-string buffer), so no conversion from the C string is
// timed.  Our put round ends with hashmap_remove_all (quiet) and
// hashmap_destroy, the peer's with its destructor.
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

constexpr long kKeys = 100000;

struct Keys {
  std::vector<std::string> keys;   // insertion order
  std::vector<size_t> lookup;      // a shuffled order of the same keys
  Keys() {
    std::mt19937 rng(2024);
    for (long i = 0; i < kKeys; i++) {
      char buf[32];
      snprintf(buf, sizeof(buf), "dev/%08x/%ld", static_cast<unsigned>(rng()), i);
      keys.emplace_back(buf);
    }
    for (size_t i = 0; i < keys.size(); i++) lookup.push_back(i);
    std::shuffle(lookup.begin(), lookup.end(), rng);
  }
};

const Keys &TheKeys() {
  static Keys k;
  return k;
}

void *Val(size_t i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)); }

void BM_Put100kVsUnorderedMap(benchmark::State &state) {
  const Keys &k = TheKeys();
  qorbench::Compare(
      state, kKeys,
      [&] {
        hashmap_table *m = hashmap_create();
        for (size_t i = 0; i < k.keys.size(); i++) hashmap_put(m, k.keys[i].c_str(), Val(i));
        benchmark::DoNotOptimize(hashmap_size(m));
        hashmap_remove_all(m);
        hashmap_destroy(m, nullptr, nullptr);
      },
      [&] {
        std::unordered_map<std::string, void *> m;
        for (size_t i = 0; i < k.keys.size(); i++) m.emplace(k.keys[i], Val(i));
        benchmark::DoNotOptimize(m.size());
      });
}
BENCHMARK(BM_Put100kVsUnorderedMap)->Unit(benchmark::kMillisecond);

void BM_Get100kVsUnorderedMap(benchmark::State &state) {
  const Keys &k = TheKeys();
  hashmap_table *ours = hashmap_create();
  std::unordered_map<std::string, void *> peer;
  for (size_t i = 0; i < k.keys.size(); i++) {
    hashmap_put(ours, k.keys[i].c_str(), Val(i));
    peer.emplace(k.keys[i], Val(i));
  }
  qorbench::Compare(
      state, kKeys,
      [&] {
        uintptr_t sum = 0;
        for (size_t i : k.lookup) {
          void *v = nullptr;
          hashmap_get(ours, k.keys[i].c_str(), &v);
          sum += reinterpret_cast<uintptr_t>(v);
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        uintptr_t sum = 0;
        for (size_t i : k.lookup) {
          auto it = peer.find(k.keys[i]);
          sum += reinterpret_cast<uintptr_t>(it->second);
        }
        benchmark::DoNotOptimize(sum);
      });
  hashmap_remove_all(ours);
  hashmap_destroy(ours, nullptr, nullptr);
}
BENCHMARK(BM_Get100kVsUnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
