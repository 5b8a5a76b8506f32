// SPDX-License-Identifier: MIT
// core/alloc.cpp - allocation-failure injection (QOR_FAULT_INJECTION builds).
#include "core/alloc.h"

#ifdef QOR_FAULT_INJECTION
#include <atomic>

namespace qor {
namespace {
std::atomic<long> gFailAt{0};   // allocations to go until the failing one; 0: off
// Counts attempts, including the one made to fail, and runs even when no failure is armed.
std::atomic<long> gCount{0};
std::atomic<bool> gFailOptional{false};
}  // namespace

// Armed with 3, the calls take gFailAt to 2, 1, then 0; only the third returns true.
bool AllocShouldFail() {
  gCount.fetch_add(1, std::memory_order_relaxed);
  long n = gFailAt.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads n, so racing threads take distinct countdown values and just one
    // gets 1.
    if (gFailAt.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

void FaultInjectFailAt(long n) {
  gCount.store(0, std::memory_order_relaxed);
  gFailAt.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

long AllocCount() { return gCount.load(std::memory_order_relaxed); }

// Stays in force until switched off, unlike the one-shot countdown.
void FaultInjectFailOptional(bool on) { gFailOptional.store(on, std::memory_order_relaxed); }
bool OptionalAllocShouldFail() { return gFailOptional.load(std::memory_order_relaxed); }

}  // namespace qor
#endif
