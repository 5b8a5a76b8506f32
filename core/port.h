/* SPDX-License-Identifier: MIT */
// core/port.h - the library's thin RAII layer over pthread primitives.
//
// Records are zero-filled calloc allocations, so no constructor ever runs on
// them: Mutex and CondVar are plain wrappers with explicit Init()/Destroy(),
// and the statically initialised StaticMutex is constant-initialised (no
// global constructor, trivially destructible).  Nothing here allocates,
// throws or needs libstdc++ at run time.
//
// The locks are capabilities for Clang's thread-safety analysis
// (core/thread_annotations.h): a record's fields name their lock with
// QOR_GUARDED_BY, and a helper that expects its caller to hold one says
// QOR_REQUIRES.
#ifndef QOR_CORE_PORT_H
#define QOR_CORE_PORT_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "core/thread_annotations.h"

namespace qor {

// A mutex living inside a calloc'd record.  Default (non-recursive) attributes.
class QOR_CAPABILITY("mutex") Mutex {
 public:
  int Init() { return pthread_mutex_init(&mu_, nullptr); }
  // For a lock that two busy threads hand back and forth (a queue's sender
  // and receiver): where the C library has them and more than one CPU is
  // online, an adaptive mutex, which retries a held lock a bounded number
  // of times before it sleeps, instead of sleeping at once and making the
  // holder's unlock a system call.  On one CPU the holder cannot run while
  // we retry, so there it is the default mutex.  Same semantics either way.
  int InitAdaptive() {
#if defined(__GLIBC__) && defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    pthread_mutexattr_t attr;
    if (sysconf(_SC_NPROCESSORS_ONLN) > 1 && pthread_mutexattr_init(&attr) == 0) {
      int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
      if (rc == 0) rc = pthread_mutex_init(&mu_, &attr);
      pthread_mutexattr_destroy(&attr);
      if (rc == 0) return 0;
    }
#endif
    return Init();
  }
  void Destroy() { pthread_mutex_destroy(&mu_); }
  void Lock() QOR_ACQUIRE() { pthread_mutex_lock(&mu_); }
  void Unlock() QOR_RELEASE() { pthread_mutex_unlock(&mu_); }
  pthread_mutex_t *native() { return &mu_; }

 private:
  pthread_mutex_t mu_;
};

// A mutex with static storage duration: usable before any code runs.
class QOR_CAPABILITY("mutex") StaticMutex {
 public:
  constexpr StaticMutex() = default;
  void Lock() QOR_ACQUIRE() { pthread_mutex_lock(&mu_); }
  void Unlock() QOR_RELEASE() { pthread_mutex_unlock(&mu_); }
  // In a forked child only, from its one thread, which holds no lock: free
  // again a mutex that a thread of the parent (not in the child) held.
  void ResetInChild() {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    mu_ = fresh;
  }

 private:
  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
};

// A reader-writer lock with static storage duration (default attributes:
// readers may nest, a waiting writer does not block a nested reader).
class QOR_CAPABILITY("rwlock") StaticRwLock {
 public:
  constexpr StaticRwLock() = default;
  void ReadLock() QOR_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  void WriteLock() QOR_ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void Unlock() QOR_RELEASE_GENERIC() { pthread_rwlock_unlock(&rw_); }
  // In a forked child only, from its one thread: free again a lock that
  // threads of the parent (not in the child) held; the caller takes its own
  // holds back.
  void ResetInChild() {
    pthread_rwlock_t fresh = PTHREAD_RWLOCK_INITIALIZER;
    rw_ = fresh;
  }

 private:
  pthread_rwlock_t rw_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Scoped lock over either mutex kind; Unlock() may end the scope early.
// The analysis takes the annotations on trust: it cannot follow the lock
// through mu_, which Unlock() clears.
template <typename M>
class QOR_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M &mu) QOR_ACQUIRE(mu) QOR_NO_THREAD_SAFETY_ANALYSIS : mu_(&mu) { mu_->Lock(); }
  ~ScopedLock() QOR_RELEASE() QOR_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }
  void Unlock() QOR_RELEASE() QOR_NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) {
      mu_->Unlock();
      mu_ = nullptr;
    }
  }
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

 private:
  M *mu_;
};
using MutexLock = ScopedLock<Mutex>;
using StaticMutexLock = ScopedLock<StaticMutex>;

// Absolute CLOCK_MONOTONIC time `us` microseconds from now (us may be <= 0).
inline timespec MonotonicDeadline(int64_t us) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns = static_cast<int64_t>(ts.tv_nsec) + (us % 1000000) * 1000;
  int64_t sec = static_cast<int64_t>(ts.tv_sec) + us / 1000000;
  if (ns >= 1000000000) {
    ns -= 1000000000;
    sec += 1;
  } else if (ns < 0) {
    ns += 1000000000;
    sec -= 1;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(ns);
  return ts;
}

// Cancellation (pthread_cancel): no wait of the library is a cancellation
// point.  A thread cancelled inside one would leave the record's lock held
// (a condition wait takes it back before the cancellation handlers run)
// and its registry reference set, as the library is built without
// exceptions and unwinding runs none of its scope ends; every later call
// on that record would wait for ever.  So each wait runs with cancellation
// disabled: a cancel that arrives meanwhile stays pending, the wait ends
// as it would have (woken, timed out, the record destroyed), the call
// returns, and the thread is cancelled at its next cancellation point
// outside the library.  For a scope of its own: NoCancel.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

// Sleeps `us` microseconds of CLOCK_MONOTONIC.  An application's signal
// handled meanwhile (installed without SA_RESTART) does not end the sleep
// early: it resumes towards the same deadline, so the handler's run is the
// only time added.
inline void SleepUs(int64_t us) {
  NoCancel noCancel;
  const timespec deadline = MonotonicDeadline(us);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// A condition variable whose timed waits count on CLOCK_MONOTONIC, so a
// stepped wall clock never lengthens or shortens a wait.
class CondVar {
 public:
  int Init() {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&cv_, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
  }
  void Destroy() { pthread_cond_destroy(&cv_); }
  void Signal() { pthread_cond_signal(&cv_); }
  void Broadcast() { pthread_cond_broadcast(&cv_); }
  // The caller holds `mu`; it is dropped while waiting and held again on return.
  // Neither wait is a cancellation point (see NoCancel).
  void Wait(Mutex &mu) QOR_REQUIRES(mu) {
    NoCancel noCancel;
    pthread_cond_wait(&cv_, mu.native());
  }
  // Returns 0 when woken, ETIMEDOUT when the monotonic deadline passed.
  int WaitUntil(Mutex &mu, const timespec &deadline) QOR_REQUIRES(mu) {
    NoCancel noCancel;
    return pthread_cond_timedwait(&cv_, mu.native(), &deadline);
  }

 private:
  pthread_cond_t cv_;
};

}  // namespace qor

#endif  // QOR_CORE_PORT_H
