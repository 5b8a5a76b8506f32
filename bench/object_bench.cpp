// SPDX-License-Identifier: MIT
// Registry lookups, each beside a peer in the same run:
//   BM_GetPutVsTwoMutexPairs  a QorObjectGet + QorObjectPut pair on a set of
//                             1,000 handles vs two uncontended mutex
//                             lock/unlock pairs.  Target: at most 1.0x.
//   BM_GetPut4Threads         the same pair from 4 threads at once, each on
//                             handles of its own, vs 4 threads each doing
//                             two pairs on a mutex of its own.  Target: 1.5x.
//   BM_GetPutVsTwoMutexPairsThreaded  the first row once another thread has
//                             run: glibc's uncontended mutex then uses locked
//                             instructions, as in any multi-threaded process
//                             (the first row runs before any thread exists,
//                             where it does not).  Reported only.
//   BM_GetPutGrowthVs1k/N     the pair on a shuffled walk over N handles
//                             (10,000, 100,000) vs the same walk length over
//                             1,000.  Target at 100,000: at most 1.3x.
#include <pthread.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "qor/object.h"

namespace {

constexpr int kHandles = 1000;
constexpr long kOps = 2000;

struct Fixture {
  QorObjectSet *set;
  std::vector<char> storage;  // handle values: addresses spread like records
  std::vector<void *> handles;
  Fixture() : set(QorObjectSetNew("bench.registry")), storage(kHandles * 192) {
    for (int i = 0; i < kHandles; i++) {
      handles.push_back(&storage[static_cast<size_t>(i) * 192]);
      QorObjectNew(set, handles.back());
    }
  }
};

Fixture &Fix() {
  static Fixture f;
  return f;
}

void BM_GetPutVsTwoMutexPairs(benchmark::State &state) {
  Fixture &f = Fix();
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  qorbench::Compare(
      state, kOps,
      [&] {
        // Two passes over the handles: no index arithmetic beside the calls.
        for (long pass = 0; pass < kOps / kHandles; pass++) {
          for (void *h : f.handles) {
            benchmark::DoNotOptimize(QorObjectGet(f.set, h));
            QorObjectPut(f.set, h, nullptr);
          }
        }
      },
      [&] {
        for (long i = 0; i < kOps; i++) {
          pthread_mutex_lock(&mu);
          benchmark::ClobberMemory();
          pthread_mutex_unlock(&mu);
          pthread_mutex_lock(&mu);
          benchmark::ClobberMemory();
          pthread_mutex_unlock(&mu);
        }
      });
}
BENCHMARK(BM_GetPutVsTwoMutexPairs)->Unit(benchmark::kMicrosecond);

void BM_GetPutVsTwoMutexPairsThreaded(benchmark::State &state) {
  std::thread([] {}).join();
  BM_GetPutVsTwoMutexPairs(state);
}

// The same pair from 4 threads at once on distinct handles.  The peer is 4
// threads each doing two pairs on a mutex of its own: no line is shared, as
// no line is shared between our threads either.  Each round starts 4
// threads on both sides; kOps4 amortises that.
constexpr long kOps4 = 50000;
void BM_GetPut4Threads(benchmark::State &state) {
  Fixture &f = Fix();
  struct alignas(64) PrivateMutex {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  };
  PrivateMutex mus[4];
  auto run4 = [](auto body) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) ts.emplace_back(body, t);
    for (auto &t : ts) t.join();
  };
  qorbench::Compare(
      state, 4 * kOps4,
      [&] {
        run4([&](int t) {
          void *const *mine = &f.handles[static_cast<size_t>(t) * 250];
          for (long i = 0; i < kOps4 / 250; i++) {
            for (int k = 0; k < 250; k++) {
              benchmark::DoNotOptimize(QorObjectGet(f.set, mine[k]));
              QorObjectPut(f.set, mine[k], nullptr);
            }
          }
        });
      },
      [&](void) {
        run4([&](int t) {
          pthread_mutex_t *mu = &mus[t].mu;
          for (long i = 0; i < kOps4; i++) {
            for (int k = 0; k < 2; k++) {
              pthread_mutex_lock(mu);
              benchmark::ClobberMemory();
              pthread_mutex_unlock(mu);
            }
          }
        });
      });
}
BENCHMARK(BM_GetPut4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetPutVsTwoMutexPairsThreaded)->Unit(benchmark::kMicrosecond);

// Lookup cost against the number of handles.  Records are separate
// allocations of a typical record's size; both walks are shuffled and of the
// same length, so only the number of handles differs.  Both sets are alive
// at once (the registry's table is sized for all of them); the 1,000-handle
// walk touches few lines either way.
constexpr size_t kRecordBytes = 160;
constexpr long kWalk = 20000;

struct Population {
  QorObjectSet *set;
  std::vector<void *> handles;
  std::vector<void *> walk;
  explicit Population(size_t n) : set(QorObjectSetNew("bench.growth")), handles(n), walk(kWalk) {
    for (size_t i = 0; i < n; i++) {
      handles[i] = calloc(1, kRecordBytes);
      QorObjectNew(set, handles[i]);
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    for (long i = 0; i < kWalk; i++) walk[static_cast<size_t>(i)] = handles[order[static_cast<size_t>(i) % n]];
  }
  ~Population() {
    for (void *h : handles) {
      QorObjectPut(set, h, nullptr);
      free(h);
    }
    QorObjectSetPut(set);
  }
  void Walk() const {
    for (void *h : walk) {
      benchmark::DoNotOptimize(QorObjectGet(set, h));
      QorObjectPut(set, h, nullptr);
    }
  }
};

void BM_GetPutGrowthVs1k(benchmark::State &state) {
  Population base(1000);
  Population big(static_cast<size_t>(state.range(0)));
  qorbench::Compare(state, kWalk, [&] { big.Walk(); }, [&] { base.Walk(); });
  state.counters["n"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_GetPutGrowthVs1k)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
