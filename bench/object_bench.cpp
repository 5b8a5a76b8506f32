// SPDX-License-Identifier: MIT
// Registry lookups, each beside a peer in the same run:
//   BM_GetPutVsTwoMutexPairs  a QorObjectGet + QorObjectPut pair on a set of
//                             1,000 handles vs two uncontended mutex
//                             lock/unlock pairs.  Target: at most 1.0x.
//   BM_GetPut4Threads         the same pair from 4 threads at once, each on
//                             handles of its own, vs 4 threads each doing
//                             two pairs on a mutex of its own.  Target: 1.5x.
//   BM_GetPutGrowthVs1k/N     the pair on a shuffled walk over N handles
//                             (10,000, 100,000) vs the same walk length over
//                             1,000.  Target at 100,000: at most 1.4x.
//   BM_DestroyBurstLateness   a real-time periodic thread's p99 lateness
//                             (1 ms period; SCHED_FIFO where permitted)
//                             while another thread destroys handles in
//                             bursts: when the periodic thread uses
//                             handles (its pin record is in use, so each
//                             last put issues the process-wide barrier,
//                             which interrupts its CPU) vs when it never
//                             has (the barrier is skipped).  Reported only.
// The process has run a second thread before any row (as every program
// using our threads, files, logs or server has).
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "qor/cachebuffer.h"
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

// One round: a periodic thread wakes every 1 ms on an absolute
// CLOCK_MONOTONIC deadline for `periods` periods and records how late each
// wake-up was; with `pins`, it makes one library call on a cache buffer
// per period (a pin: its record is in use from the first, made before the
// bursts start).  Meanwhile this thread registers and destroys handles in
// bursts of 200.  The periodic
// thread exits at the end of the round, which frees its record.
std::vector<double> LatenessRound(bool pins, int periods) {
  std::vector<double> late;
  late.reserve(static_cast<size_t>(periods));
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  QorCacheBuffer *b = QorCacheBufferCreate(64, 0);
  std::thread periodic([&] {
    sched_param sp = {};
    sp.sched_priority = 50;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // where permitted
    // Its pin record is made (under the registry mutex) before the bursts
    // begin: what is measured is the barrier, not a wait for the mutex.
    if (pins) benchmark::DoNotOptimize(QorCacheBufferGetLen(b));
    ready = true;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < periods; i++) {
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        next.tv_sec++;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      late.push_back(static_cast<double>(now.tv_sec - next.tv_sec) * 1e6 +
                     static_cast<double>(now.tv_nsec - next.tv_nsec) / 1e3);
      if (pins) benchmark::DoNotOptimize(QorCacheBufferGetLen(b));
    }
    done = true;
  });
  QorObjectSet *set = QorObjectSetNew("bench.burst");
  static char records[200];
  while (!ready.load()) std::this_thread::yield();
  while (!done.load()) {
    for (char &r : records) QorObjectNew(set, &r);
    for (char &r : records) QorObjectPut(set, &r, nullptr);  // each a last put
  }
  periodic.join();
  QorObjectSetPut(set);
  QorCacheBufferDestroy(b);
  return late;
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() * 99 / 100];
}

void BM_DestroyBurstLateness(benchmark::State &state) {
  std::vector<double> with, without;
  for (auto _ : state) {
    std::vector<double> a = LatenessRound(true, 200);
    std::vector<double> b = LatenessRound(false, 200);
    with.insert(with.end(), a.begin(), a.end());
    without.insert(without.end(), b.begin(), b.end());
  }
  state.counters["barrier_p99_us"] = P99(with);
  state.counters["no_barrier_p99_us"] = P99(without);
  state.counters["ratio"] = P99(without) > 0 ? P99(with) / P99(without) : 0;
}
BENCHMARK(BM_DestroyBurstLateness)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QOR_BENCHMARK_MAIN_AFTER_A_THREAD()
