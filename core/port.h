// core/port.h - the library's thin RAII layer over pthread primitives.
//
// Records are zero-filled calloc allocations, so no constructor ever runs on
// them: Mutex and CondVar are plain wrappers with explicit Init()/Destroy(),
// and the statically initialised StaticMutex is constant-initialised (no
// global constructor, trivially destructible).  Nothing here allocates,
// throws or needs libstdc++ at run time.
#ifndef QOR_CORE_PORT_H
#define QOR_CORE_PORT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

namespace qor {

// A mutex living inside a calloc'd record.  Default (non-recursive) attributes.
class Mutex {
 public:
  int Init() { return pthread_mutex_init(&mu_, nullptr); }
  void Destroy() { pthread_mutex_destroy(&mu_); }
  void Lock() { pthread_mutex_lock(&mu_); }
  void Unlock() { pthread_mutex_unlock(&mu_); }
  pthread_mutex_t *native() { return &mu_; }

 private:
  pthread_mutex_t mu_;
};

// A mutex with static storage duration: usable before any code runs.
class StaticMutex {
 public:
  constexpr StaticMutex() = default;
  void Lock() { pthread_mutex_lock(&mu_); }
  void Unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
};

// A reader-writer lock with static storage duration (default attributes:
// readers may nest, a waiting writer does not block a nested reader).
class StaticRwLock {
 public:
  constexpr StaticRwLock() = default;
  void ReadLock() { pthread_rwlock_rdlock(&rw_); }
  void WriteLock() { pthread_rwlock_wrlock(&rw_); }
  void Unlock() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Scoped lock over either mutex kind; Unlock() may end the scope early.
template <typename M>
class ScopedLock {
 public:
  explicit ScopedLock(M &mu) : mu_(&mu) { mu_->Lock(); }
  ~ScopedLock() { Unlock(); }
  void Unlock() {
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
  void Wait(Mutex &mu) { pthread_cond_wait(&cv_, mu.native()); }
  // Returns 0 when woken, ETIMEDOUT when the monotonic deadline passed.
  int WaitUntil(Mutex &mu, const timespec &deadline) {
    return pthread_cond_timedwait(&cv_, mu.native(), &deadline);
  }

 private:
  pthread_cond_t cv_;
};

}  // namespace qor

#endif  // QOR_CORE_PORT_H
