/* SPDX-License-Identifier: MIT */
// core/atomic64.h - a 64-bit atomic word on every core we build for, with
// no library behind it but libc (never libatomic).
//
//  - Where the compiler makes 64-bit atomics lock-free inline (x86-64,
//    AArch64, ARMv6K and later: ldrexd/strexd), qor::Atomic64 is
//    std::atomic<uint64_t>, with the memory orders as written.
//  - Below ARMv6K (ARMv5TE, ARMv6: Debian's armel, ARM926EJ-S, ARM1136)
//    there is no 64-bit exclusive pair, and std::atomic<uint64_t> would
//    call libatomic.  There every operation is a 64-bit compare-and-swap
//    through libgcc's __sync_*_8 routines (static libgcc, linked into the
//    library), which call the kernel's user helper __kuser_cmpxchg64
//    (Linux 3.1 and later; a restartable sequence on the uniprocessor cores
//    of these architectures, ldrexd where the kernel runs on a later one).
//    A load is a compare-and-swap of 0 with 0 and a store a swap loop: a
//    plain doubleword access could be torn by a context switch between
//    its two words.  The helper is a full barrier, so every order
//    requested is met or exceeded (seq_cst).
//  Only the operations the library uses are there.
#ifndef QOR_CORE_ATOMIC64_H
#define QOR_CORE_ATOMIC64_H

#include <stdint.h>

#include <atomic>

namespace qor {

#if defined(__GCC_ATOMIC_LLONG_LOCK_FREE) && __GCC_ATOMIC_LLONG_LOCK_FREE == 2

using Atomic64 = std::atomic<uint64_t>;

#else

class Atomic64 {
 public:
  Atomic64() = default;
  constexpr Atomic64(uint64_t v) : v_(v) {}  // NOLINT: as std::atomic's
  Atomic64(const Atomic64 &) = delete;
  Atomic64 &operator=(const Atomic64 &) = delete;

  uint64_t load(std::memory_order = std::memory_order_seq_cst) const {
    return __sync_val_compare_and_swap(&v_, uint64_t{0}, uint64_t{0});
  }
  void store(uint64_t v, std::memory_order = std::memory_order_seq_cst) { exchange(v); }
  uint64_t exchange(uint64_t v, std::memory_order = std::memory_order_seq_cst) {
    uint64_t seen = load();
    for (;;) {
      const uint64_t prev = __sync_val_compare_and_swap(&v_, seen, v);
      if (prev == seen) return prev;
      seen = prev;
    }
  }
  uint64_t fetch_add(uint64_t d, std::memory_order = std::memory_order_seq_cst) { return __sync_fetch_and_add(&v_, d); }
  bool compare_exchange_strong(uint64_t &expected, uint64_t desired, std::memory_order = std::memory_order_seq_cst,
                               std::memory_order = std::memory_order_seq_cst) {
    const uint64_t prev = __sync_val_compare_and_swap(&v_, expected, desired);
    if (prev == expected) return true;
    expected = prev;
    return false;
  }
  bool compare_exchange_weak(uint64_t &expected, uint64_t desired, std::memory_order s = std::memory_order_seq_cst,
                             std::memory_order f = std::memory_order_seq_cst) {
    return compare_exchange_strong(expected, desired, s, f);
  }

 private:
  alignas(8) mutable uint64_t v_ = 0;  // only ever touched through the helper
};

#endif

}  // namespace qor

#endif  // QOR_CORE_ATOMIC64_H
