// SPDX-License-Identifier: MIT
// How cost grows with the work, each beside the same peer as in the
// family's own benchmark, in the same run:
//   BM_RegistryGrowth/N     get+put on a set holding N handles (10..100,000),
//                           visited in a shuffled order; peer: two mutex pairs.
//   BM_QueueProducers/P     P producer threads (1, 2, 4, 8) and one consumer
//                           moving one-word messages; peer: the bare ring.
//   BM_HashmapGetGrowth/N   gets of all N keys (1,000..1,000,000) in a
//   BM_HashmapPutGrowth/N   shuffled order, and N puts into a new map;
//                           peer: std::unordered_map<std::string, void *>.
//   BM_ConfigOpenGrowth/L   open + iterate + close of a file of L lines
//                           (100..100,000); peer: inih's ini_parse.
//   BM_ConfigSearchGrowth/L one search for a key spread over the document.
//                           No peer: inih keeps no document to search.
// Counters: qor_ns and peer_ns per operation (per line for the open), ratio
// = qor_ns / peer_ns, n = the size; for the queue also qor_mps and peer_mps
// (million messages per second).  scripts/plot_growth.py draws the curves
// from the JSON output.
//
//   growth_bench [--quick] [benchmark flags]
// --quick (also QOR_BENCH_QUICK=1) stops each curve at 10,000.
#include <ini.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bare_ring.h"
#include "bench/bench_util.h"
#include "qor/config.h"
#include "qor/hashmap.h"
#include "qor/msgqueue.h"
#include "qor/object.h"

namespace {

bool gQuick = false;

std::vector<size_t> Shuffled(size_t n, unsigned seed) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = i;
  std::mt19937 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// --- registry -------------------------------------------------------------

// Records as a module would have them: separate zero-filled allocations of
// a typical record's size, so handles spread over the address bits the
// registry hashes as real ones do.
constexpr size_t kRecordBytes = 160;
constexpr long kLookupsPerRound = 20000;

void BM_RegistryGrowth(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  QorObjectSet *set = QorObjectSetNew("bench.growth");
  std::vector<void *> handles(n);
  for (size_t i = 0; i < n; i++) {
    handles[i] = calloc(1, kRecordBytes);
    if (handles[i] == nullptr || QorObjectNew(set, handles[i]) == nullptr) {
      state.SkipWithError("cannot register the handles");
      return;
    }
  }
  // A fixed shuffled walk, the same length at every size.
  std::vector<size_t> order = Shuffled(n, 11);
  std::vector<void *> walk(kLookupsPerRound);
  for (long i = 0; i < kLookupsPerRound; i++) walk[static_cast<size_t>(i)] = handles[order[static_cast<size_t>(i) % n]];
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  qorbench::Compare(
      state, kLookupsPerRound,
      [&] {
        for (void *h : walk) {
          benchmark::DoNotOptimize(QorObjectGet(set, h));
          QorObjectPut(set, h, nullptr);
        }
      },
      [&] {
        for (long i = 0; i < kLookupsPerRound; i++) {
          for (int k = 0; k < 2; k++) {
            pthread_mutex_lock(&mu);
            benchmark::ClobberMemory();
            pthread_mutex_unlock(&mu);
          }
        }
      });
  state.counters["n"] = static_cast<double>(n);
  for (void *h : handles) {
    QorObjectPut(set, h, nullptr);  // the creation reference: drops the entry
    free(h);
  }
  QorObjectSetPut(set);
}

// --- queue ------------------------------------------------------------------

constexpr long kQueueMessages = 40000;  // per round, split over the producers

template <typename Send, typename Receive>
void ProducersRound(int producers, Send send, Receive receive) {
  std::thread consumer([&] {
    uintptr_t sum = 0;
    for (long i = 0; i < kQueueMessages; i++) sum += receive();
    benchmark::DoNotOptimize(sum);
  });
  std::vector<std::thread> ps;
  const long each = kQueueMessages / producers;
  for (int p = 0; p < producers; p++) {
    ps.emplace_back([&, p] {
      for (long i = 1; i <= each; i++) {
        const uintptr_t m = static_cast<uintptr_t>(p) * static_cast<uintptr_t>(each) + static_cast<uintptr_t>(i);
        while (!send(m)) sched_yield();
      }
    });
  }
  for (auto &t : ps) t.join();
  consumer.join();
}

void BM_QueueProducers(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  QorMessageQueue *q = QorMessageQueueCreate("bench.growth", 0);
  if (q == nullptr) {
    state.SkipWithError("cannot create the queue");
    return;
  }
  qorbench::BareRing ring;
  qorbench::Compare(
      state, kQueueMessages,
      [&] {
        ProducersRound(
            producers, [q](uintptr_t m) { return QorMessageQueueSendMsg(q, m) == 0; },
            [q] {
              uintptr_t m = 0;
              while (QorMessageQueueReceiveMsg(q, &m, QOR_MESSAGE_QUEUE_WAIT_FOREVER) != 0) {
              }
              return m;
            });
      },
      [&] {
        ProducersRound(
            producers, [&ring](uintptr_t m) { return ring.Send(m); }, [&ring] { return ring.Receive(); });
      });
  const double qns = state.counters["qor_ns"], pns = state.counters["peer_ns"];
  state.counters["qor_mps"] = qns > 0 ? 1e3 / qns : 0;
  state.counters["peer_mps"] = pns > 0 ? 1e3 / pns : 0;
  state.counters["n"] = producers;
  QorMessageQueueDestroy(q);
}

// --- hash map -------------------------------------------------------------

struct Keys {
  std::vector<std::string> keys;
  std::vector<size_t> lookup;  // a shuffled order of the same keys
};

// The key pattern of hashmap_bench, as a device table would name entries.
const Keys &KeysFor(size_t n) {
  static std::vector<std::pair<size_t, std::unique_ptr<Keys>>> cache;
  for (auto &c : cache) {
    if (c.first == n) return *c.second;
  }
  auto owned = std::make_unique<Keys>();
  Keys *k = owned.get();
  std::mt19937 rng(2024);
  k->keys.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char buf[32];
    snprintf(buf, sizeof(buf), "dev/%08x/%zu", static_cast<unsigned>(rng()), i);
    k->keys.emplace_back(buf);
  }
  k->lookup = Shuffled(n, 7);
  cache.emplace_back(n, std::move(owned));
  return *k;
}

void *Val(size_t i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)); }

void BM_HashmapGetGrowth(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Keys &k = KeysFor(n);
  hashmap_table *ours = hashmap_create();
  std::unordered_map<std::string, void *> peer;
  for (size_t i = 0; i < n; i++) {
    hashmap_put(ours, k.keys[i].c_str(), Val(i));
    peer.emplace(k.keys[i], Val(i));
  }
  qorbench::Compare(
      state, static_cast<long>(n),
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
        for (size_t i : k.lookup) sum += reinterpret_cast<uintptr_t>(peer.find(k.keys[i])->second);
        benchmark::DoNotOptimize(sum);
      });
  state.counters["n"] = static_cast<double>(n);
  hashmap_remove_all(ours);
  hashmap_destroy(ours, nullptr, nullptr);
}

void BM_HashmapPutGrowth(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Keys &k = KeysFor(n);
  // Both sides start from an empty map and grow to n entries; the teardown
  // is timed on both sides alike.
  qorbench::Compare(
      state, static_cast<long>(n),
      [&] {
        hashmap_table *m = hashmap_create();
        for (size_t i = 0; i < n; i++) hashmap_put(m, k.keys[i].c_str(), Val(i));
        benchmark::DoNotOptimize(hashmap_size(m));
        hashmap_remove_all(m);
        hashmap_destroy(m, nullptr, nullptr);
      },
      [&] {
        std::unordered_map<std::string, void *> m;
        for (size_t i = 0; i < n; i++) m.emplace(k.keys[i], Val(i));
        benchmark::DoNotOptimize(m.size());
      });
  state.counters["n"] = static_cast<double>(n);
}

// --- configuration ----------------------------------------------------------

// The line mix of config_bench: "key_N = value_N_some_text", a comment every
// 10th line and a blank every 25th.
struct ConfigFile {
  std::string path;
  std::vector<int> keys;
  explicit ConfigFile(int lines) {
    char tmpl[] = "/tmp/qor-growth-config-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    path = tmpl;
    std::string text;
    for (int i = 0; i < lines; i++) {
      char line[96];
      if (i % 10 == 0) {
        snprintf(line, sizeof(line), "# comment about the next few settings, number %d\n", i);
      } else if (i % 25 == 0) {
        snprintf(line, sizeof(line), "\n");
      } else {
        snprintf(line, sizeof(line), "key_%d = value_%d_some_text\n", i, i);
        keys.push_back(i);
      }
      text += line;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
  }
  ~ConfigFile() { unlink(path.c_str()); }
};

int InihCopy(void *user, const char *, const char *name, const char *value) {
  char *sink = static_cast<char *>(user);
  strncpy(sink, name, 255);
  strncpy(sink + 256, value, 255);
  return 1;
}

void BM_ConfigOpenGrowth(benchmark::State &state) {
  const int lines = static_cast<int>(state.range(0));
  ConfigFile f(lines);
  qorbench::Compare(
      state, lines,
      [&] {
        qor_config *c = qor_config_open(f.path.c_str(), 0);
        char k[256], v[256];
        long entries = 0;
        while (qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)) == 1) entries++;
        qor_config_close(&c);
        benchmark::DoNotOptimize(entries);
      },
      [&] {
        char sink[512] = {};
        if (ini_parse(f.path.c_str(), InihCopy, sink) != 0) abort();
        benchmark::DoNotOptimize(sink[0]);
      });
  state.counters["n"] = lines;
}

constexpr long kSearchesPerRound = 200;

void BM_ConfigSearchGrowth(benchmark::State &state) {
  const int lines = static_cast<int>(state.range(0));
  ConfigFile f(lines);
  qor_config *c = qor_config_open(f.path.c_str(), 0);
  std::vector<std::string> keys;
  for (long n = 0; n < kSearchesPerRound; n++) {
    keys.push_back("key_" + std::to_string(f.keys[(static_cast<size_t>(n) * 7919u) % f.keys.size()]));
  }
  std::vector<double> per;
  for (auto _ : state) {
    char v[256] = {};
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string &k : keys) {
      if (qor_config_search_str(c, k.c_str(), static_cast<uint32_t>(k.size() + 1), v, sizeof(v)) < 0) abort();
    }
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(v[0]);
    per.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kSearchesPerRound);
  }
  qor_config_close(&c);
  state.counters["qor_ns"] = qorbench::Median(per);
  state.counters["n"] = lines;
}

void Register() {
  const long cap = gQuick ? 10000 : 1000000;
  auto upTo = [cap](benchmark::internal::Benchmark *b, std::initializer_list<long> sizes) {
    for (long s : sizes) {
      if (s <= cap) b->Arg(s);
    }
  };
  upTo(benchmark::RegisterBenchmark("BM_RegistryGrowth", BM_RegistryGrowth)->Unit(benchmark::kMicrosecond),
       {10, 100, 1000, 10000, 100000});
  benchmark::RegisterBenchmark("BM_QueueProducers", BM_QueueProducers)
      ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
  upTo(benchmark::RegisterBenchmark("BM_HashmapGetGrowth", BM_HashmapGetGrowth)->Unit(benchmark::kMillisecond),
       {1000, 10000, 100000, 1000000});
  upTo(benchmark::RegisterBenchmark("BM_HashmapPutGrowth", BM_HashmapPutGrowth)->Unit(benchmark::kMillisecond),
       {1000, 10000, 100000, 1000000});
  upTo(benchmark::RegisterBenchmark("BM_ConfigOpenGrowth", BM_ConfigOpenGrowth)->Unit(benchmark::kMillisecond),
       {100, 1000, 10000, 100000});
  upTo(benchmark::RegisterBenchmark("BM_ConfigSearchGrowth", BM_ConfigSearchGrowth)->Unit(benchmark::kMillisecond),
       {100, 1000, 10000, 100000});
}

}  // namespace

int main(int argc, char **argv) {
  const char *env = getenv("QOR_BENCH_QUICK");
  gQuick = env != nullptr && env[0] != '\0' && env[0] != '0';
  int out = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      gQuick = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
