// SPDX-License-Identifier: MIT
// Message queue and cache buffer throughput, each beside what a user would
// pick instead, in the same run:
//  - one-word messages from a producer thread to a consumer thread, beside
//    POSIX message queues (mq_send/mq_receive) and beside a bare pthread
//    mutex + condition-variable ring of the same 1024 slots with the same
//    rules (non-blocking send, waiting receive): the floor of this design.
//    Targets: at least 3x the POSIX queue, at least 0.7x the bare ring.
//  - a 1 KiB put plus a 1 KiB get through a cache buffer, beside a 2 KiB
//    memcpy (the bytes moved).  Target: at least 0.4x memcpy.  Beside the
//    C library's memcpy routine as well (reported only: the fixed-size
//    memcpy of the first row is expanded inline by the compiler).
//    Every row runs in a process where another thread has run: glibc takes an
//    uncontended mutex without a locked instruction until the first thread
//    starts, which no user of a thread-safe buffer sees (and which made this
//    row depend on whether the queue rows ran first).
// "ratio" is our time per operation over the peer's (below 1: faster);
// "speedup" is its inverse.
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "bench/bare_ring.h"
#include "bench/bench_util.h"
#include "qor/cachebuffer.h"
#include "qor/msgqueue.h"

namespace {

constexpr long kMessages = 20000;  // per round
constexpr int kRingSlots = qorbench::BareRing::kSlots;

void AddSpeedup(benchmark::State &state) {
  double r = state.counters["ratio"];
  state.counters["speedup"] = r > 0 ? 1.0 / r : 0;
}

// --- ours -------------------------------------------------------------------

void QorRound(QorMessageQueue *q) {
  std::thread consumer([q] {
    uintptr_t sum = 0, m = 0;
    for (long i = 0; i < kMessages; i++) {
      while (QorMessageQueueReceiveMsg(q, &m, QOR_MESSAGE_QUEUE_WAIT_FOREVER) != 0) {
      }
      sum += m;
    }
    benchmark::DoNotOptimize(sum);
  });
  for (long i = 1; i <= kMessages; i++) {
    while (QorMessageQueueSendMsg(q, static_cast<uintptr_t>(i)) == -16) sched_yield();
  }
  consumer.join();
}

// --- the floor: a bare mutex + condition-variable ring (bench/bare_ring.h) --

using qorbench::BareRing;

void BareRound(BareRing *r) {
  std::thread consumer([r] {
    uintptr_t sum = 0;
    for (long i = 0; i < kMessages; i++) sum += r->Receive();
    benchmark::DoNotOptimize(sum);
  });
  for (long i = 1; i <= kMessages; i++) {
    while (!r->Send(static_cast<uintptr_t>(i))) sched_yield();
  }
  consumer.join();
}

// --- POSIX message queues ------------------------------------------------------

struct PosixMq {
  mqd_t mq = static_cast<mqd_t>(-1);
  char name[64];
  long depth = 0;
  PosixMq() {
    snprintf(name, sizeof(name), "/qor-bench-%d", static_cast<int>(getpid()));
    // As deep as our ring when the system allows it (msg_max may be 10 for
    // an unprivileged process); the depth used is reported.
    for (long want : {static_cast<long>(kRingSlots), 256L, 10L}) {
      mq_attr attr = {};
      attr.mq_maxmsg = want;
      attr.mq_msgsize = sizeof(uintptr_t);
      mq_unlink(name);
      mq = mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
      if (mq != static_cast<mqd_t>(-1)) {
        depth = want;
        break;
      }
    }
  }
  ~PosixMq() {
    if (mq != static_cast<mqd_t>(-1)) mq_close(mq);
    mq_unlink(name);
  }
};

void PosixRound(PosixMq *p) {
  std::thread consumer([p] {
    uintptr_t sum = 0, m = 0;
    for (long i = 0; i < kMessages; i++) {
      while (mq_receive(p->mq, reinterpret_cast<char *>(&m), sizeof(m), nullptr) != sizeof(m)) {
      }
      sum += m;
    }
    benchmark::DoNotOptimize(sum);
  });
  for (long i = 1; i <= kMessages; i++) {
    uintptr_t m = static_cast<uintptr_t>(i);
    while (mq_send(p->mq, reinterpret_cast<const char *>(&m), sizeof(m), 0) != 0) {
    }
  }
  consumer.join();
}

void BM_QueueVsPosixMq(benchmark::State &state) {
  QorMessageQueue *q = QorMessageQueueCreate("bench", 0);
  PosixMq mq;
  if (q == nullptr || mq.mq == static_cast<mqd_t>(-1)) {
    state.SkipWithError("cannot create the queues");
    return;
  }
  qorbench::Compare(state, kMessages, [&] { QorRound(q); }, [&] { PosixRound(&mq); });
  AddSpeedup(state);
  state.counters["mq_depth"] = static_cast<double>(mq.depth);
  QorMessageQueueDestroy(q);
}
BENCHMARK(BM_QueueVsPosixMq)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueueVsBareRing(benchmark::State &state) {
  QorMessageQueue *q = QorMessageQueueCreate("bench", 0);
  BareRing ring;
  if (q == nullptr) {
    state.SkipWithError("cannot create the queue");
    return;
  }
  qorbench::Compare(state, kMessages, [&] { QorRound(q); }, [&] { BareRound(&ring); });
  AddSpeedup(state);
  QorMessageQueueDestroy(q);
}
BENCHMARK(BM_QueueVsBareRing)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- cache buffer ---------------------------------------------------------------

constexpr long kCopies = 2000;  // per round
constexpr int kChunk = 1024;

// The cache buffer's 1 KiB put + 1 KiB get beside `peerCopy` moving the
// same 2 KiB, both between the same two cache-line aligned buffers: where
// the heap happens to place them moves a 2 KiB memcpy between ~32 and
// ~45 ns (and far more at some relative offsets), which is not what this
// compares.
template <typename PeerCopy>
void CacheBufferBeside(benchmark::State &state, PeerCopy peerCopy) {
  std::thread([] {}).join();  // a multi-threaded process (see the file comment)
  QorCacheBuffer *b = QorCacheBufferCreate(static_cast<int>(state.range(0)), 0);
  if (b == nullptr) {
    state.SkipWithError("cannot create the buffer");
    return;
  }
  struct alignas(64) Bytes {
    char b[2 * kChunk];
  };
  static Bytes src, dst;
  memset(src.b, 'x', sizeof(src.b));
  qorbench::Compare(
      state, kCopies,
      [&] {
        for (long i = 0; i < kCopies; i++) {
          benchmark::DoNotOptimize(QorCacheBufferPutData(b, src.b, kChunk));
          benchmark::DoNotOptimize(QorCacheBufferGetData(b, dst.b, kChunk));
          benchmark::ClobberMemory();
        }
      },
      [&] {
        for (long i = 0; i < kCopies; i++) {
          peerCopy(dst.b, src.b);
          benchmark::DoNotOptimize(dst.b);
          benchmark::ClobberMemory();
        }
      });
  AddSpeedup(state);
  QorCacheBufferDestroy(b);
}

// Argument: the ring's size.  4 KiB keeps the ring as hot in cache as the
// peer's 2 KiB; 1 MiB is the asynchronous file's default, where the ring
// streams through the outer caches.  The peer is a fixed-size memcpy.
void BM_CacheBufferVsMemcpy(benchmark::State &state) {
  CacheBufferBeside(state, [](char *to, const char *from) { memcpy(to, from, 2 * kChunk); });
}
BENCHMARK(BM_CacheBufferVsMemcpy)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same row against the C library's own memcpy, called out of line as
// the ring's copies are.  The compiler expands the fixed-size 2 KiB memcpy
// above inline (on x86-64 GCC emits `rep movsq`), which here takes about
// twice as long as the library routine: that row's peer is the inline
// expansion, this one the routine.  Reported, no target.
void *(*volatile gLibcMemcpy)(void *, const void *, size_t) = memcpy;

void BM_CacheBufferVsLibcMemcpy(benchmark::State &state) {
  CacheBufferBeside(state, [](char *to, const char *from) { gLibcMemcpy(to, from, 2 * kChunk); });
}
BENCHMARK(BM_CacheBufferVsLibcMemcpy)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

QOR_BENCHMARK_MAIN_AFTER_A_THREAD()
