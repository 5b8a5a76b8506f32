/* SPDX-License-Identifier: MIT */
// core/biased_mutex.h - a record lock that costs no locked instruction
// while one thread alone has ever taken it.
//
// Any locked instruction must wait until the caller's earlier stores have
// drained to the cache; after a copy of a KiB or more into a record's
// storage that wait is most of a small call's cost.  Many records are only
// ever used by the thread that made them, so the first thread to lock one
// becomes its owner ("bias"), and while the bias stands the owner locks
// with a plain store of `held_` followed by a plain re-read of `bias_`, and
// unlocks with a release store of 0.  The first time any other thread
// locks it, that thread revokes the bias for good: holding the FutexMutex
// `slow_`, it swaps `bias_` to kRevoked, issues the process-wide barrier
// (core/membarrier.h) and waits until `held_` reads 0.  From then on every
// thread, the owner included, uses `slow_` alone.
//
// Why the two sides exclude each other (Dekker's pattern, the expensive
// half on the rare side): the owner stores `held_` = 1 and then loads
// `bias_`; the revoker swaps `bias_` and then, after its barrier, loads
// `held_`.  The barrier puts a full fence into the owner's thread.  If the
// owner's store came before that fence the revoker sees 1 (or a later 0
// from the owner's unlock, which releases everything the owner did); if it
// came after, so does the owner's load, which sees kRevoked, and the owner
// backs off (stores 0, wakes the revoker) and takes `slow_`.  The same
// argument for the unlock's store of 0 and load of `bias_` shows that an
// owner whose unlock the revoker sleeps through sees kRevoked and wakes it.
// Only the owner thread writes `held_`, so the owner's own reads of it are
// exact: held_ 1 at its unlock means it holds the lock by the bias.
//
// A thread is named by the address of a thread-local byte: two live
// threads never share it.  A thread that inherits the address of an owner
// that has exited inherits the bias, which is harmless: the two never run
// at the same time, and nobody exits holding a record lock.
//
// Without the barrier (kernels lacking the command, ThreadSanitizer
// builds, where futex_mutex chose its seq_cst form) a lock is revoked from
// Init() on and is exactly a FutexMutex.
#ifndef QOR_CORE_BIASED_MUTEX_H
#define QOR_CORE_BIASED_MUTEX_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "core/futex_mutex.h"
#include "core/membarrier.h"
#include "core/thread_annotations.h"

namespace qor {

namespace biased_mutex {

// Initial-exec: one instruction to find, never a call into the loader.
__attribute__((tls_model("initial-exec"))) inline thread_local char tSelf;
inline uintptr_t Self() { return reinterpret_cast<uintptr_t>(&tSelf); }

constexpr uintptr_t kUnclaimed = 0;
constexpr uintptr_t kRevoked = 1;  // never a byte's address next to a thread's TLS

}  // namespace biased_mutex

class QOR_CAPABILITY("mutex") BiasedMutex {
 public:
  // Always succeeds (0); the int keeps Mutex's shape.
  int Init() {
    slow_.Init();  // decides futex_mutex::gMode for the process
    const bool biasable = futex_mutex::gMode.load(std::memory_order_acquire) == futex_mutex::kAsymmetric;
    bias_.store(biasable ? biased_mutex::kUnclaimed : biased_mutex::kRevoked, std::memory_order_relaxed);
    owner_.store(0, std::memory_order_relaxed);
    held_.store(0, std::memory_order_relaxed);
    return 0;
  }
  void Destroy() { slow_.Destroy(); }

  void Lock() QOR_ACQUIRE() {
    const uintptr_t self = biased_mutex::Self();
    if (__builtin_expect(bias_.load(std::memory_order_relaxed) == self, 1) && EnterBiased(self)) return;
    LockSlow(self);
  }

  void Unlock() QOR_RELEASE() {
    const uintptr_t self = biased_mutex::Self();
    if (owner_.load(std::memory_order_relaxed) == self && held_.load(std::memory_order_relaxed) != 0) {
      held_.store(0, std::memory_order_release);
      // Only the compiler must keep the load after the store: a revoker's
      // barrier orders the two for the processor.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (__builtin_expect(bias_.load(std::memory_order_relaxed) != self, 0)) WakeRevoker();
      return;
    }
    slow_.Unlock();
  }

  // For tests: true while the first locker's bias stands.
  bool Biased() const {
    const uintptr_t b = bias_.load(std::memory_order_relaxed);
    return b != biased_mutex::kUnclaimed && b != biased_mutex::kRevoked;
  }

 private:
  // The owner's entry while it believes the bias stands; false (and
  // `held_` back at 0) when a revoker got in first.
  bool EnterBiased(uintptr_t self) QOR_NO_THREAD_SAFETY_ANALYSIS {
    held_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // see the file comment
    if (__builtin_expect(bias_.load(std::memory_order_relaxed) == self, 1)) return true;
    held_.store(0, std::memory_order_release);
    WakeRevoker();
    return false;
  }

  __attribute__((noinline)) void WakeRevoker() { futex_mutex::Futex(&held_, FUTEX_WAKE, 1); }

  __attribute__((noinline)) void LockSlow(uintptr_t self) QOR_NO_THREAD_SAFETY_ANALYSIS {
    uintptr_t b = bias_.load(std::memory_order_acquire);
    // (A zero-filled lock that never saw Init() must not take a bias
    // without the barrier behind it.)
    if (b == biased_mutex::kUnclaimed &&
        futex_mutex::gMode.load(std::memory_order_relaxed) == futex_mutex::kAsymmetric) {
      if (bias_.compare_exchange_strong(b, self, std::memory_order_acq_rel, std::memory_order_acquire)) {
        owner_.store(self, std::memory_order_relaxed);
        if (EnterBiased(self)) return;
      }
    }
    slow_.Lock();
    if (bias_.load(std::memory_order_relaxed) != biased_mutex::kRevoked) Revoke();
  }

  // Under `slow_`, so one revoker at a time; returns once the owner is out.
  __attribute__((noinline)) void Revoke() QOR_NO_THREAD_SAFETY_ANALYSIS {
    if (bias_.exchange(biased_mutex::kRevoked, std::memory_order_acq_rel) == biased_mutex::kUnclaimed) return;
    // Registered once the mode was chosen, so it cannot fail; should it
    // ever, try again rather than go on without the owner's fence.
    while (!ProcessBarrier()) {
      const timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
    for (int spins = futex_mutex::gSpins.load(std::memory_order_relaxed);; spins--) {
      if (held_.load(std::memory_order_acquire) == 0) return;
      if (spins > 0) {
        futex_mutex::CpuRelax();
      } else {
        futex_mutex::Futex(&held_, FUTEX_WAIT, 1);  // returns at once unless held_ still reads 1
      }
    }
  }

  std::atomic<uintptr_t> bias_;   // kUnclaimed, the owner thread's Self(), or kRevoked (final)
  std::atomic<uintptr_t> owner_;  // the owner's Self() once claimed; never changes after
  std::atomic<uint32_t> held_;    // 1 while the owner holds the lock by the bias; owner writes only
  FutexMutex slow_;               // the lock once revoked, and the revokers' turn
};

using BiasedMutexLock = ScopedLock<BiasedMutex>;

}  // namespace qor

#endif  // QOR_CORE_BIASED_MUTEX_H
