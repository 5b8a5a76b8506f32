// Registry lookups: a QorObjectGet + QorObjectPut pair on a set holding
// 1,000 handles, beside the floor of two uncontended mutex lock/unlock pairs
// (a get and a put each take the registry mutex once).  Target: within 2x.
#include <pthread.h>

#include <atomic>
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
  unsigned idx = 0;
  qorbench::Compare(
      state, kOps,
      [&] {
        for (long i = 0; i < kOps; i++) {
          void *h = f.handles[idx++ % kHandles];
          benchmark::DoNotOptimize(QorObjectGet(f.set, h));
          QorObjectPut(f.set, h, nullptr);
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

// The same pair from 4 threads at once on distinct handles: the one registry
// mutex is shared, so this shows what contention costs.  The peer is 4
// threads each doing two pairs on one shared mutex.
void BM_GetPut4Threads(benchmark::State &state) {
  Fixture &f = Fix();
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  auto run4 = [](auto body) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) ts.emplace_back(body, t);
    for (auto &t : ts) t.join();
  };
  qorbench::Compare(
      state, 4 * kOps,
      [&] {
        run4([&](int t) {
          for (long i = 0; i < kOps; i++) {
            void *h = f.handles[(static_cast<long>(t) * 250 + i % 250) % kHandles];
            benchmark::DoNotOptimize(QorObjectGet(f.set, h));
            QorObjectPut(f.set, h, nullptr);
          }
        });
      },
      [&](void) {
        run4([&](int) {
          for (long i = 0; i < kOps; i++) {
            for (int k = 0; k < 2; k++) {
              pthread_mutex_lock(&mu);
              benchmark::ClobberMemory();
              pthread_mutex_unlock(&mu);
            }
          }
        });
      });
}
BENCHMARK(BM_GetPut4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
