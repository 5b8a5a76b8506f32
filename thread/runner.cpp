// SPDX-License-Identifier: MIT
// thread/runner.cpp - one-shot runners on top of the managed thread.
//
// Both create a QOR_THREAD_ONCE_SELF_RELEASE record with the function as its
// loop callback: it runs exactly once, and the run gives back the record's
// creation reference itself.
#include <unistd.h>

#include <atomic>

#include "core/log.h"
#include "qor/thread.h"
#include "thread/thread_internal.h"

#ifdef QOR_FAULT_INJECTION
namespace {
std::atomic<long> gPauseBeforeStopUs{0};
}  // namespace
namespace qor {
void RunnerPauseBeforeStop(long us) { gPauseBeforeStopUs.store(us > 0 ? us : 0); }
}  // namespace qor
#endif

int QorThreadSimpleRunning(const char *name, void *context, QorObjectSet *contextSet,
                           QorObjectReleaseFn contextRelease, QorThreadFn fn) {
  QorThread *t = QorThreadCreate(name, QOR_THREAD_ONCE_SELF_RELEASE, context, contextSet, contextRelease, nullptr, fn,
                                 nullptr, nullptr);
  if (t == nullptr) {
    QOR_LOG_ERROR("QorThreadCreate Failed\n");
    return QorThreadDestroy(t);
  }
  int r;
  {
    // Held, the record outlives its self-releasing run, so the stop and the
    // destroy below can never reach another record that took over its
    // address.  The reference goes at the end of this scope.
    qor::ThreadRef hold(t);
    r = QorThreadStart(t);
    if (r >= 0) {
#ifdef QOR_FAULT_INJECTION
      if (const long us = gPauseBeforeStopUs.load()) usleep(static_cast<useconds_t>(us));
#endif
      QorThreadStop(t);  // waits for the run and joins it when still going on
      // A run set-stopped before the stop looked (by the function itself) is
      // not joined there; the caller was promised the run's end all the
      // same, and its context back.
      QorThreadWaitEnd(t);
      // The run gave the creation reference back itself: -EINVAL.
      return QorThreadDestroy(t);
    }
  }
  QOR_LOG_ERROR("QorThreadStart %d \n", r);
  return QorThreadDestroy(t);  // releases the never-run record: 1
}

QorThread *QorThreadSimpleRunningDetach(const char *name, void *context, QorObjectSet *contextSet,
                                        QorObjectReleaseFn contextRelease, QorThreadFn fn) {
  QorThread *t = QorThreadCreate(name, QOR_THREAD_ONCE_SELF_RELEASE, context, contextSet, contextRelease, nullptr, fn,
                                 nullptr, nullptr);
  if (t == nullptr) {
    QOR_LOG_ERROR("QorThreadCreate Failed\n");
    return nullptr;
  }
  // Five attempts; the first failure is retried at once, the 2nd to 4th are
  // reported and followed by a 10 ms pause, the last is not reported.
  constexpr int kAttempts = 5;
  int r = QorThreadStart(t);
  for (int attempt = 2; r < 0 && attempt <= kAttempts; attempt++) {
    r = QorThreadStart(t);
    if (r < 0 && attempt < kAttempts) {
      QOR_LOG_ERROR("QorThreadStart %d \n", r);
      usleep(10000);
    }
  }
  return t;
}
