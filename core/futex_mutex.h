/* SPDX-License-Identifier: MIT */
// core/futex_mutex.h - a record lock whose uncontended lock + unlock costs
// one locked instruction instead of two.
//
// A default pthread mutex pays an atomic read-modify-write to lock and
// another to unlock (so that the unlocker learns about sleepers).  Here the
// unlock is a release store of 0 followed by a plain load of a separate
// waiter count; a thread about to sleep raises the count and then issues
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) before it re-checks the lock
// word and sleeps in FUTEX_WAIT.  The membarrier puts a full barrier into
// every thread of the process, which orders each unlocker's store/load pair
// against the sleeper's raise/re-check pair (Dekker's pattern, with the
// expensive half on the slow side).  The proof, for one sleeper S:
//   S sleeps on a word value 1 written by some holder H, and H's unlock
//   store comes after S's re-check in the word's order.  If H's load of the
//   count came before the barrier that S's membarrier put into H's thread,
//   so would H's store (program order), and S's re-check (after its
//   membarrier returned) would see it: a contradiction.  So H loads the
//   count after that barrier, sees S's raise (S lowers it only once it owns
//   the lock) and wakes a sleeper.  One membarrier per slow entry suffices:
//   the argument holds for every sleep while the count stays raised.
// Where the kernel lacks the command, and in ThreadSanitizer builds (which
// do not see membarrier), unlock stores and loads seq_cst instead (two
// locked instructions, as a pthread mutex): the plain Dekker form.
//
// Real time: never a pure spin.  A contended lock spins briefly only where
// more than one CPU is online (on one CPU the holder cannot run while we
// spin), then sleeps in the kernel until the unlocker wakes it.  No
// priority inheritance, as with the default mutex it replaces.
//
// Like any lock inside a record, it must outlive every unlock in progress:
// an unlocker may still read the waiter count and call FUTEX_WAKE after
// its store, so a record is freed only once nobody else can hold a
// reference to it (the registry's release guarantees that).
//
// Zero-filled memory is an unlocked lock; Init() only decides, once per
// process, which unlock form is used (before the first record exists, so
// every lock of the process uses the same one).
#ifndef QOR_CORE_FUTEX_MUTEX_H
#define QOR_CORE_FUTEX_MUTEX_H

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/membarrier.h"
#include "core/port.h"
#include "core/thread_annotations.h"

namespace qor {

namespace futex_mutex {

enum Mode : int { kUndecided = 0, kAsymmetric = 1, kSeqCst = 2 };

// A contended lock re-tests the word this many times (each after a CPU
// pause: about 35 ns on x86-64, far less on ARM) before it sleeps: long
// enough to ride out a copy of a few KiB by the holder, short against the
// cost of sleeping, which includes a membarrier (several microseconds: an
// interrupt to every CPU that runs one of our threads).
constexpr int kSpinsMultiCpu = 300;

// Chosen once by the first Init(); never changes afterwards.
inline std::atomic<int> gMode{kUndecided};
// How many times a contended Lock() re-tests the word before it sleeps: 0
// on one CPU.  Tests may set it to 0 to send every contended lock to sleep.
inline std::atomic<int> gSpins{0};
// Sleeps that ended in a wake-up (FUTEX_WAIT returned 0): for tests.
inline std::atomic<unsigned long> gSleeps{0};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

// `timeout` is relative.  A 32-bit build with a 64-bit time_t must use the
// time64 system call for it to read the timespec right.
inline long Futex(std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *timeout = nullptr) {
  uint32_t *w = reinterpret_cast<uint32_t *>(word);
#if defined(SYS_futex_time64)
  if (sizeof(time_t) > sizeof(long)) return syscall(SYS_futex_time64, w, op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
#endif
  return syscall(SYS_futex, w, op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
}

// Racing first calls reach the same answer; registering twice is harmless.
__attribute__((noinline)) inline void Decide() {
  int mode = kSeqCst;
  if (ProcessBarrierRegister()) mode = kAsymmetric;
  int expected = kUndecided;
  if (gMode.compare_exchange_strong(expected, mode, std::memory_order_release, std::memory_order_relaxed)) {
    gSpins.store(sysconf(_SC_NPROCESSORS_ONLN) > 1 ? kSpinsMultiCpu : 0, std::memory_order_relaxed);
  }
}

}  // namespace futex_mutex

class QOR_CAPABILITY("mutex") FutexMutex {
 public:
  // Always succeeds (0); the int keeps Mutex's shape.
  int Init() {
    if (futex_mutex::gMode.load(std::memory_order_acquire) == futex_mutex::kUndecided) futex_mutex::Decide();
    word_.store(0, std::memory_order_relaxed);
    waiters_.store(0, std::memory_order_relaxed);
    return 0;
  }
  void Destroy() {}

  void Lock() QOR_ACQUIRE() {
    // A swap rather than a compare-and-swap: one instruction, and taking
    // a held lock only writes the 1 that is there already.
    if (__builtin_expect(word_.exchange(1, std::memory_order_acquire) == 0, 1)) return;
    LockSlow();
  }

  void Unlock() QOR_RELEASE() {
    uint32_t waiters;
    if (futex_mutex::gMode.load(std::memory_order_relaxed) == futex_mutex::kAsymmetric) {
      word_.store(0, std::memory_order_release);
      // Only the compiler must keep the load after the store: a sleeper's
      // membarrier orders the two for the processor (see the file comment).
      std::atomic_signal_fence(std::memory_order_seq_cst);
      waiters = waiters_.load(std::memory_order_relaxed);
    } else {
      word_.store(0, std::memory_order_seq_cst);
      waiters = waiters_.load(std::memory_order_seq_cst);
    }
    if (__builtin_expect(waiters != 0, 0)) futex_mutex::Futex(&word_, FUTEX_WAKE, 1);
  }

  // For tests: threads inside a contended Lock() (spinning past the count
  // raise, or asleep).
  uint32_t Waiters() const { return waiters_.load(std::memory_order_relaxed); }

 private:
  __attribute__((noinline)) void LockSlow() QOR_NO_THREAD_SAFETY_ANALYSIS {
    // A short spin first, where another CPU may be running the holder.
    for (int i = futex_mutex::gSpins.load(std::memory_order_relaxed); i > 0; i--) {
      futex_mutex::CpuRelax();
      if (word_.load(std::memory_order_relaxed) == 0 && word_.exchange(1, std::memory_order_acquire) == 0) return;
    }
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // Should the barrier ever fail (it cannot once registered), an unlock
    // might miss our count: then sleep in short slices, never for good.
    const timespec slice = {0, 1000000};
    const timespec *timeout = nullptr;
    if (futex_mutex::gMode.load(std::memory_order_relaxed) == futex_mutex::kAsymmetric &&
        !ProcessBarrier()) {
      timeout = &slice;
    }
    for (;;) {
      if (word_.exchange(1, std::memory_order_seq_cst) == 0) break;
      // Sleeps only while the word still reads 1 (else EAGAIN: try again);
      // EINTR, time-outs and spurious wake-ups also just try again.
      if (futex_mutex::Futex(&word_, FUTEX_WAIT, 1, timeout) == 0) {
        futex_mutex::gSleeps.fetch_add(1, std::memory_order_relaxed);
      }
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> word_;     // 0 free, 1 held
  std::atomic<uint32_t> waiters_;  // threads past the spin of a contended Lock()
};

using FutexMutexLock = ScopedLock<FutexMutex>;

}  // namespace qor

#endif  // QOR_CORE_FUTEX_MUTEX_H
