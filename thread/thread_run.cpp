// SPDX-License-Identifier: MIT
// thread/thread_run.cpp - the run loop of a managed thread: the entry
// function of every system thread that QorThreadStart creates.
//
// A run calls the record's callbacks with the record's `lock` released and
// holds it in between; the error callback runs with `lock` held.  Its end
// makes the hand-offs described at the top of thread.cpp in one critical
// section.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>

#include "core/module.h"
#include "core/port.h"
#include "core/text.h"
#include "qor/thread.h"
#include "qor/time.h"
#include "thread/thread_internal.h"

namespace qor {

namespace {

// The record whose error callback this thread is running, or null.
__attribute__((tls_model("initial-exec"))) thread_local const QorThread *tErrorCallbackOf = nullptr;

// The pacer's sleep bounds; a wait outside them goes to the error callback.
constexpr int32_t kMinSleepUs = 2000;
constexpr int32_t kMaxSleepUs = 2000000;

int set_thread_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return -EINVAL;
  char buf[12];
  memset(buf, 0, sizeof(buf));
  CopyText(buf, name);
  return pthread_setname_np(pthread_self(), buf);
}

// Calls `fn` with `lock` released, so that it may call back into the
// record; returns with `lock` held again.
int CallUnlocked(QorThread *rec, QorThreadFn fn, void *ctx) QOR_REQUIRES(rec->lock) {
  rec->lock.Unlock();
  const int r = fn(rec, ctx);
  rec->lock.Lock();
  return r;
}

// Hands a failure to the error callback, if there is one; true when it asks
// the run to end.  The callback runs with `lock` held, marked in
// tErrorCallbackOf so that its calls on this record are refused.
bool ErrorCallbackEnds(QorThread *rec, void *ctx, int kind, int value) QOR_REQUIRES(rec->lock) {
  if (rec->errorCb == nullptr) return false;
  const QorThread *outer = tErrorCallbackOf;
  tErrorCallbackOf = rec;
  const int r = rec->errorCb(rec, ctx, kind, value);
  tErrorCallbackOf = outer;
  return r < 0;
}

// The loop callback, paced (2 ms, or drift-free against a fixed base in
// periodic mode), until a stop request, a one-shot flag or the error
// callback ends it.  `lock` is dropped around the callbacks and the sleeps.
void PacedLoop(QorThread *rec, uint32_t flags, void *ctx) QOR_REQUIRES(rec->lock) {
  uint64_t count = 0;
  const uint64_t base = QorUpTicksUs();
  const uint64_t periodUs = static_cast<uint64_t>(rec->periodMs) * 1000u;
  int32_t sleepUs = rec->periodMs * 1000;
  while (rec->running != 0 || (flags & kThreadOnceSelfRelease) != 0) {
    if (rec->loopCb != nullptr) {
      const int r = CallUnlocked(rec, rec->loopCb, ctx);
      if (r < 0 && ErrorCallbackEnds(rec, ctx, QOR_THREAD_ERROR_LOOP, r)) break;
    }
    if ((flags & kThreadOneShot) != 0) break;
    if ((flags & kThreadPeriodic) != 0) {
      count++;
      sleepUs = QorCountWaitTimeUs(base, periodUs, count);
    }
    if (sleepUs >= kMinSleepUs && sleepUs <= kMaxSleepUs) {
      rec->lock.Unlock();
      SleepUs(sleepUs);  // a signal does not cut it short: the pace holds
      rec->lock.Lock();
    } else if (rec->errorCb != nullptr) {
      if (ErrorCallbackEnds(rec, ctx, QOR_THREAD_ERROR_PACING, sleepUs)) break;
      SleepUs(kMinSleepUs);  // with `lock` held, as documented
    }
    // Without an error callback a short or late iteration goes straight on
    // (the loop catches up with its base).
  }
}

// The run's end: Idle again, and every hand-off decided in one critical
// section, then `lock` is released; it gives back the run's references,
// and the record is not read after the first put.  `seq` is the run's
// runSeq.
void EndRun(QorThread *rec, uint32_t flags, uint32_t seq) QOR_RELEASE(rec->lock) {
  rec->running = 0;
  rec->stopped = 1;
  rec->tid = 0;
  const bool detach = rec->joinClaimed == 0;
  rec->joinClaimed = 0;
  const ContextRef runCtx = rec->runContext;
  rec->runContext = kNoContext;
  QorObjectSet *set = QorThreadGetDefaultSet().Get();
  // The run owns the creation reference unless a destroy claimed it first:
  // give back what a destroy would.
  const bool selfRelease = (flags & kThreadOnceSelfRelease) != 0 && ObjectClaimDestroy(set, rec);
  ContextRef creationCtx = kNoContext;
  if (selfRelease) {
    rec->retired = 1;
    creationCtx = CreationContextOf(rec);
  }
  rec->cond.Broadcast();
  rec->lock.Unlock();

  if (detach) pthread_detach(pthread_self());
  DropContextRef(rec, runCtx);
  DropContextRef(rec, creationCtx);
  {
    // The latch QorThreadWaitEnd waits for: set only once the context
    // references are gone (the record reference is ours until the put).
    MutexLock l(rec->lock);
    if (ThreadSeqAfter(seq, rec->releasedSeq)) rec->releasedSeq = seq;
  }
  rec->cond.Broadcast();  // still ours: the run reference holds the record
  if (QorObjectPut(set, rec, QorThreadRelease) != nullptr && selfRelease) QorObjectPut(set, rec, QorThreadRelease);
}

}  // namespace

bool InOwnErrorCallback(const QorThread *thread) { return thread != nullptr && thread == tErrorCallbackOf; }

void *QorThreadRunLoop(void *arg) {
  QorThread *rec = static_cast<QorThread *>(arg);
  rec->lock.Lock();
  set_thread_name(rec->name);
  const uint32_t flags = rec->flags;
  const uint32_t seq = rec->runSeq;  // ours: no start is accepted until we are stopped
  // A sleeping pacer wakes late by the thread's timer slack (50 us by
  // default); periodic threads want their deadlines, so keep it minimal.
  if ((flags & kThreadPeriodic) != 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  void *const ctx = rec->runContext.context;

  bool skipLoop = false;
  if (rec->initCb != nullptr) {
    const int r = CallUnlocked(rec, rec->initCb, ctx);
    skipLoop = r < 0 && ErrorCallbackEnds(rec, ctx, QOR_THREAD_ERROR_INIT, r);
  }
  if (!skipLoop) PacedLoop(rec, flags, ctx);
  if (rec->exitCb != nullptr) {
    const int r = CallUnlocked(rec, rec->exitCb, ctx);
    if (r < 0) ErrorCallbackEnds(rec, ctx, QOR_THREAD_ERROR_EXIT, r);  // the run ends anyway
  }
  EndRun(rec, flags, seq);
  return nullptr;
}

}  // namespace qor
