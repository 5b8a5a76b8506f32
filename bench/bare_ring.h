/* SPDX-License-Identifier: MIT */
// bench/bare_ring.h - the floor of the message queue's design: a bare pthread
// mutex + condition-variable ring of the queue's 1024 one-word slots, with
// the queue's rules (a send never blocks and fails when the ring is full, a
// receive waits).  Used by ipc_bench and growth_bench.
#ifndef QOR_BENCH_BARE_RING_H
#define QOR_BENCH_BARE_RING_H

#include <pthread.h>
#include <stdint.h>

#include "qor/msgqueue.h"

namespace qorbench {

struct BareRing {
  static constexpr int kSlots = QOR_MESSAGE_QUEUE_CAPACITY;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  int head = 0, count = 0;
  uintptr_t slots[kSlots] = {};

  bool Send(uintptr_t m) {
    pthread_mutex_lock(&mu);
    if (count == kSlots) {
      pthread_mutex_unlock(&mu);
      return false;
    }
    slots[(head + count) % kSlots] = m;
    count++;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&mu);
    return true;
  }
  uintptr_t Receive() {
    pthread_mutex_lock(&mu);
    while (count == 0) pthread_cond_wait(&cv, &mu);
    uintptr_t m = slots[head];
    head = (head + 1) % kSlots;
    count--;
    pthread_mutex_unlock(&mu);
    return m;
  }
};

}  // namespace qorbench

#endif
