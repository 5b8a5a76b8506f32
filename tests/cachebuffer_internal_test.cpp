// SPDX-License-Identifier: MIT
// Cache buffer life cycle with a reference held exactly as a call in
// progress holds one: destroy closes the buffer at once, the data calls are
// refused, the bookkeeping calls still work, and the record goes when the
// holder lets go.  And the buffer's record locks: a contended
// core/futex_mutex.h lock sleeps in the kernel and is woken by the unlock,
// many threads forced through the sleeping path still exclude each other;
// a core/biased_mutex.h lock's bias ends at the first other locker, which
// waits for the owner wherever it finds it.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc.h"
#include "core/biased_mutex.h"
#include "core/futex_mutex.h"
#include "core/module.h"
#include "ipc/cachebuffer_internal.h"
#include "qor/cachebuffer.h"
#include "support/build.h"

namespace {

using Hold = qor::ObjectRef<QorCacheBuffer>;

Hold HoldBuffer(QorCacheBuffer *b) { return Hold(qor::QorCacheBufferSetDefault(), b, qor::QorCacheBufferRelease); }

// The scheduler state letter of one of our threads ('S': asleep in the
// kernel, 'R': running or runnable), '?' if unreadable.
char TaskState(long tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return '?';
  char line[512] = {};
  size_t got = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  line[got] = 0;
  const char *close = strrchr(line, ')');  // the name may hold spaces
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// Sets how long a contended lock spins before it sleeps; restores it after.
struct Spins {
  int saved = qor::futex_mutex::gSpins.load();
  explicit Spins(int n) { qor::futex_mutex::gSpins.store(n); }
  ~Spins() { qor::futex_mutex::gSpins.store(saved); }
};

}  // namespace

TEST(CacheBufferClosed, DestroyWhileAnotherThreadHoldsTheBuffer) {
  QorCacheBuffer *b = QorCacheBufferCreate(32, 0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(QorCacheBufferPutData(b, "0123456789", 10), 10);

  std::atomic<int> stage{0};
  std::thread holder([&] {
    Hold hold = HoldBuffer(b);
    ASSERT_TRUE(static_cast<bool>(hold));
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    // The record is released here, on this thread, when the hold ends.
    EXPECT_TRUE(hold.Drop());
    stage = 3;
  });
  while (stage.load() != 1) std::this_thread::yield();

  EXPECT_EQ(QorCacheBufferDestroy(b), 1) << "still held by the other thread";
  char dst[16];
  memset(dst, '#', sizeof(dst));
  EXPECT_EQ(QorCacheBufferPutData(b, "abc", 3), 0);
  EXPECT_EQ(QorCacheBufferGetData(b, dst, 16), 0);
  EXPECT_EQ(std::string(dst, sizeof(dst)), std::string(sizeof(dst), '#')) << "closed: dst untouched";
  EXPECT_EQ(QorCacheBufferGetLen(b), 10) << "the length is still reported";
  EXPECT_EQ(QorCacheBufferGetSize(b), 32);
  EXPECT_EQ(QorCacheBufferSetThresholdSize(b, 4), 0);
  EXPECT_EQ(QorCacheBufferFlush(b), 0);
  EXPECT_EQ(QorCacheBufferGetLen(b), 0) << "flush works on a closed buffer";
  EXPECT_EQ(QorCacheBufferPutData(b, "abc", 3), 0) << "still closed after flush";

  stage = 2;
  holder.join();
  EXPECT_EQ(stage.load(), 3);
  EXPECT_EQ(QorCacheBufferGetSize(b), 0) << "released: unregistered now";
  EXPECT_EQ(QorCacheBufferSetThresholdSize(b, 4), -22);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}

// Without another holder, destroy releases at once; a hold taken on a
// destroyed buffer fails.
TEST(CacheBufferClosed, DestroyWithoutHoldersReleasesAtOnce) {
  QorCacheBuffer *b = QorCacheBufferCreate(8, QOR_CACHE_BUFFER_OVERWRITE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
  Hold hold = HoldBuffer(b);
  EXPECT_FALSE(static_cast<bool>(hold));
}

#ifdef QOR_FAULT_INJECTION

// Each allocation of a create fails in turn (record, storage, registry
// entry): create returns null and leaves nothing allocated or registered
// (LeakSanitizer checks the asan build).
TEST(CacheBufferOutOfMemory, EachFailingAllocationOfCreate) {
  QorCacheBufferDestroy(QorCacheBufferCreate(4, 0));  // the object set exists now
  for (long n = 1; n <= 3; n++) {
    qor::FaultInjectFailAt(n);
    EXPECT_EQ(QorCacheBufferCreate(64, 0), nullptr) << "allocation " << n;
  }
  qor::FaultInjectFailAt(4);
  QorCacheBuffer *b = QorCacheBufferCreate(64, 0);
  qor::FaultInjectFailAt(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QorCacheBufferPutData(b, "x", 1), 1);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}
#endif

// A thread that finds the lock held gives up the CPU: it raises the waiter
// count and sleeps in the kernel (its task reads 'S', not a spinning 'R')
// until the holder's unlock wakes it.  Without the wake (or the count) it
// would sleep for ever: the test then wakes it itself and fails.
TEST(CacheBufferLock, ContendedLockSleepsUntilTheUnlockWakesIt) {
  qor::FutexMutex *mu = static_cast<qor::FutexMutex *>(calloc(1, sizeof(qor::FutexMutex)));
  ASSERT_NE(mu, nullptr);
  ASSERT_EQ(mu->Init(), 0);
  mu->Lock();
  const unsigned long sleeps = qor::futex_mutex::gSleeps.load();
  std::atomic<long> tid{0};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    tid = syscall(SYS_gettid);
    mu->Lock();
    got = true;
    mu->Unlock();
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(tid.load() != 0 && mu->Waiters() == 1 && TaskState(tid.load()) == 'S') &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(mu->Waiters(), 1u) << "the waiter announced itself";
  EXPECT_EQ(TaskState(tid.load()), 'S') << "the waiter sleeps instead of spinning";
  EXPECT_FALSE(got.load());
  mu->Unlock();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!got.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(got.load()) << "the unlock woke the sleeper";
  while (!got.load()) {  // a lost wake-up: end the test rather than hang
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(mu), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  EXPECT_GE(qor::futex_mutex::gSleeps.load() - sleeps, 1u) << "it slept in FUTEX_WAIT and was woken";
  EXPECT_EQ(mu->Waiters(), 0u);
  mu->Destroy();
  free(mu);
}

// Eight threads add to plain counters under one lock, with the spin cut to
// nothing and the holder yielding inside, so nearly every lock that meets
// a holder sleeps: no increment is lost (ThreadSanitizer checks the
// counters' accesses), and the sleeping path really ran.
TEST(CacheBufferLock, EightThreadsThroughTheSleepingPathExcludeEachOther) {
  struct Shared {
    qor::FutexMutex mu;
    long a QOR_GUARDED_BY(mu);
    long b QOR_GUARDED_BY(mu);
  };
  Shared *sh = static_cast<Shared *>(calloc(1, sizeof(Shared)));
  ASSERT_NE(sh, nullptr);
  ASSERT_EQ(sh->mu.Init(), 0);
  Spins none(0);
  const unsigned long sleeps = qor::futex_mutex::gSleeps.load();
  const long rounds = 20000 / qortest::StressDivisor(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([sh, rounds, t, &ready] {
      ready++;
      while (ready.load() < 8) std::this_thread::yield();  // all at once
      for (long i = 0; i < rounds; i++) {
        qor::FutexMutexLock l(sh->mu);
        long a = sh->a;
        if ((i + t) % 64 == 0) sched_yield();  // let others find it held
        sh->a = a + 1;
        sh->b += 2;
      }
    });
  }
  for (auto &t : threads) t.join();
  qor::FutexMutexLock l(sh->mu);
  EXPECT_EQ(sh->a, 8 * rounds);
  EXPECT_EQ(sh->b, 16 * rounds);
  EXPECT_EQ(sh->mu.Waiters(), 0u);
  EXPECT_GT(qor::futex_mutex::gSleeps.load() - sleeps, 0u) << "some lock slept and was woken";
  l.Unlock();
  free(sh);
}

// The biased record lock (core/biased_mutex.h).  The first thread to lock
// it owns it without locked instructions; the first other thread to lock
// it revokes that for good, and must wait while the owner is inside: here
// the owner holds it across the other thread's arrival, and the latecomer
// gets in only after the unlock, seeing what the owner wrote.
TEST(CacheBufferLock, ALatecomerRevokesTheBiasAndWaitsForTheOwner) {
  struct Shared {
    qor::BiasedMutex mu;
    long data QOR_GUARDED_BY(mu);
  };
  Shared *sh = static_cast<Shared *>(calloc(1, sizeof(Shared)));
  ASSERT_NE(sh, nullptr);
  ASSERT_EQ(sh->mu.Init(), 0);
  if (qor::futex_mutex::gMode.load() != qor::futex_mutex::kAsymmetric) {
    free(sh);
    GTEST_SKIP() << "no process-wide barrier here (or ThreadSanitizer): the lock is never biased";
  }
  sh->mu.Lock();
  sh->mu.Unlock();
  EXPECT_TRUE(sh->mu.Biased()) << "the first locker owns it";
  sh->mu.Lock();  // by the bias
  std::atomic<long> tid{0};
  std::atomic<long> seen{-1};
  std::thread late([&] {
    tid = syscall(SYS_gettid);
    qor::BiasedMutexLock l(sh->mu);
    seen = sh->data;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(tid.load() != 0 && !sh->mu.Biased() && TaskState(tid.load()) == 'S') &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(sh->mu.Biased()) << "the latecomer revoked the bias";
  EXPECT_EQ(TaskState(tid.load()), 'S') << "and sleeps until the owner leaves";
  EXPECT_EQ(seen.load(), -1) << "it did not get in while the owner held the lock";
  sh->data = 42;
  sh->mu.Unlock();
  late.join();
  EXPECT_EQ(seen.load(), 42);
  {
    qor::BiasedMutexLock l(sh->mu);  // the owner, now through the shared lock
    sh->data++;
  }
  EXPECT_FALSE(sh->mu.Biased());
  sh->mu.Destroy();
  free(sh);
}

// Revocation lands anywhere in the owner's stream of sections: in each
// round a fresh lock is owned by one thread hammering it, and two more
// threads join after a delay that varies from round to round.  No
// increment may be lost (ThreadSanitizer, where the lock is never biased,
// checks the accesses of the shared path).
TEST(CacheBufferLock, RevocationAtAnyMomentLosesNoSection) {
  struct Shared {
    qor::BiasedMutex mu;
    long a QOR_GUARDED_BY(mu);
  };
  const int rounds = 200 / qortest::StressDivisor(4);
  const long perThread = 2000;
  for (int r = 0; r < rounds; r++) {
    Shared *sh = static_cast<Shared *>(calloc(1, sizeof(Shared)));
    ASSERT_NE(sh, nullptr);
    ASSERT_EQ(sh->mu.Init(), 0);
    std::atomic<bool> owned{false};
    auto work = [sh, perThread](long salt) {
      for (long i = 0; i < perThread; i++) {
        qor::BiasedMutexLock l(sh->mu);
        long a = sh->a;
        if ((i + salt) % 97 == 0) sched_yield();  // a section that lasts
        sh->a = a + 1;
      }
    };
    std::thread owner([&] {
      {
        qor::BiasedMutexLock l(sh->mu);
        sh->a = 0;
      }
      owned = true;
      work(0);
    });
    while (!owned.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds((r % 10) * 50));
    std::thread second([&] { work(31); });
    std::thread third([&] { work(61); });
    owner.join();
    second.join();
    third.join();
    qor::BiasedMutexLock l(sh->mu);
    ASSERT_EQ(sh->a, 3 * perThread) << "round " << r;
    ASSERT_FALSE(sh->mu.Biased());
    l.Unlock();
    free(sh);
  }
}
