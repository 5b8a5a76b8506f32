// SPDX-License-Identifier: MIT
// ipc/msgqueue.cpp - bounded queues of one-word messages.
//
// A queue is a fixed ring of 1024 words guarded by the record's mutex
// (adaptive on multi-CPU systems: see qor::Mutex::InitAdaptive); send
// never blocks, receive waits on the record's condition variable, whose
// clock is CLOCK_MONOTONIC so that stepping the wall clock (an NTP sync
// after boot) never stretches or cuts a timed wait.  A send signals only
// while some receiver is inside a wait (`waiting`).
//
// Lock order: registry reference first (ObjectRef), then `lock`; `lock` is
// released before the reference is dropped, because dropping the last
// reference runs QorMessageQueueRelease, which destroys `lock`.
#include <errno.h>
#include <stdlib.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port.h"
#include "core/text.h"
#include "ipc/msgqueue_internal.h"
#include "qor/msgqueue.h"

struct QorMessageQueue {
  char name[16];      // diagnostics only; always NUL-terminated
  int32_t count QOR_GUARDED_BY(lock);  // messages stored, 0..capacity
  int32_t head QOR_GUARDED_BY(lock);   // slot of the oldest message, 0..capacity-1
  int32_t capacity;   // always QOR_MESSAGE_QUEUE_CAPACITY
  uintptr_t *msgs QOR_PT_GUARDED_BY(lock);  // the ring, `capacity` words, owned; set before registration
  uint32_t param;     // the creator's word, kept and never read
  qor::Mutex lock;    // guards count, head and the ring
  qor::CondVar cond;  // receivers wait here; a send signals one
  int32_t waiting QOR_GUARDED_BY(lock);  // receivers inside a wait on cond (QorMessageQueueWait)
};

namespace {

constexpr int32_t kCapacity = QOR_MESSAGE_QUEUE_CAPACITY;
// An endless receive re-checks the queue at least this often.
constexpr int64_t kForeverSliceUs = 500000;

qor::ModuleSet QorMessageQueueSetObj("QorMessageQueueSet");

// The module's object set, created on first use (see qor::ModuleSet).
qor::ModuleSet &QorMessageQueueSet() { return QorMessageQueueSetObj; }

using QueueRef = qor::ObjectRef<QorMessageQueue>;

// One timed wait on `cond`, counted in `waiting` so that a send signals
// only when a receiver can be woken (a signal with no waiter does nothing,
// but costs the sender a call inside its critical section).
int QorMessageQueueWait(QorMessageQueue *q, const timespec &deadline) QOR_REQUIRES(q->lock) {
  q->waiting++;
  int r = q->cond.WaitUntil(q->lock, deadline);
  q->waiting--;
  return r;
}

}  // namespace

QorMessageQueue *QorMessageQueueAllocAndInit(const char *name, uint32_t param) {
  QorMessageQueue *q = static_cast<QorMessageQueue *>(qor::Calloc(1, sizeof(QorMessageQueue)));
  if (q == nullptr) return nullptr;
  // lock and cond are initialised before the first possible release, which
  // destroys both.  The sender and the receiver hand `lock` back and forth
  // at a high rate: an adaptive mutex where it helps (qor::Mutex).
  if (!qor::InitLocks(q->lock, &q->cond, /*adaptive=*/true)) {
    free(q);
    return nullptr;
  }
  q->param = param;
  q->msgs = static_cast<uintptr_t *>(qor::Calloc(kCapacity, sizeof(uintptr_t)));
  if (q->msgs == nullptr) {
    QorMessageQueueRelease(q);  // prints the release line, name still empty
    return nullptr;
  }
  q->capacity = kCapacity;
  qor::CopyText(q->name, name);  // at most 15 characters; null is ""
  return q;
}

void QorMessageQueueRelease(void *queue) {
  if (queue == nullptr) return;
  // A live handle is never freed under its users.  When the registry calls
  // us, the entry is already gone, so this lookup fails and we go on.
  QorObjectSet *set = QorMessageQueueSet().Get();
  if (QorObjectGet(set, queue) != nullptr) {
    QorObjectPut(set, queue, QorMessageQueueRelease);
    return;
  }
  QorMessageQueue *q = static_cast<QorMessageQueue *>(queue);
  QOR_LOG_ERROR_AS(LOG_INFO, "release %p name (%s)\n", queue, q->name);
  free(q->msgs);
  q->lock.Destroy();
  q->cond.Destroy();
  free(q);
}

QorMessageQueue *QorMessageQueueCreate(const char *name, uint32_t param) {
  QorMessageQueue *q = QorMessageQueueAllocAndInit(name, param);
  if (q == nullptr) return nullptr;
  QOR_LOG_ERROR_AS(LOG_INFO, "create %p name (%s)\n", static_cast<void *>(q), q->name);
  return qor::RegisterOrRelease(QorMessageQueueSet(), q, QorMessageQueueRelease);
}

int QorMessageQueueDestroy(QorMessageQueue *queue) {
  QueueRef q(QorMessageQueueSet(), queue, QorMessageQueueRelease);
  if (!q) return 0;
  if (!q.ClaimDestroy()) return -EINVAL;  // another destroy took the creation reference
  return q.FinishDestroy() ? 0 : 1;
}

int QorMessageQueueSendMsg(QorMessageQueue *queue, uintptr_t msg) {
  if (queue == nullptr || msg == 0) return -EINVAL;
  QueueRef q(QorMessageQueueSet(), queue, QorMessageQueueRelease);
  if (!q) return -EINVAL;
  qor::MutexLock l(q->lock);
  if (q->count == q->capacity) return -EBUSY;
  int32_t slot = q->head + q->count;
  if (slot >= q->capacity) slot -= q->capacity;
  q->msgs[slot] = msg;
  q->count++;
  if (q->waiting > 0) q->cond.Signal();
  return 0;
}

int QorMessageQueueReceiveMsg(QorMessageQueue *queue, uintptr_t *msg, int timeoutMs) {
  if (queue == nullptr || msg == nullptr) return -EINVAL;
  QueueRef q(QorMessageQueueSet(), queue, QorMessageQueueRelease);
  if (!q) return -EAGAIN;  // unlike send, which answers -EINVAL
  qor::MutexLock l(q->lock);
  for (;;) {
    if (q->count > 0) {
      *msg = q->msgs[q->head];
      if (++q->head == q->capacity) q->head = 0;
      q->count--;
      return 0;
    }
    if (timeoutMs == 0) return -EAGAIN;
    if (timeoutMs == -1) {
      // Endless: wait in slices and re-check, whatever woke us.
      QorMessageQueueWait(q.get(), qor::MonotonicDeadline(kForeverSliceUs));
      continue;
    }
    // A single bounded wait; 64-bit so that any int of milliseconds fits.
    // Below -1 the deadline lies in the past: ETIMEDOUT at once.  A wait
    // whose deadline has passed may still report a wake-up (it consumed a
    // concurrent signal first), so every woken wait re-checks the queue once
    // and never reports success without a message.
    int r = QorMessageQueueWait(q.get(), qor::MonotonicDeadline(static_cast<int64_t>(timeoutMs) * 1000));
    if (r != 0) return r;
    timeoutMs = 0;  // woken: take a message if one is there, else -EAGAIN
  }
}

#if QOR_TEST_HOOKS_ON
int qor::QueueWaitUntil(QorMessageQueue *queue, const timespec &deadline) {
  QueueRef q(QorMessageQueueSet(), queue, QorMessageQueueRelease);
  if (!q) return -EINVAL;
  MutexLock l(q->lock);
  return QorMessageQueueWait(q.get(), deadline);
}
#endif
