/* SPDX-License-Identifier: MIT */
// Test helpers: what the running build can do and how fast it runs.
#ifndef QOR_TESTS_SUPPORT_BUILD_H
#define QOR_TESTS_SUPPORT_BUILD_H

namespace qortest {

// Sanitizer builds and armhf (run under qemu-user here) are several times
// slower: stress counts are divided by this, `slow` there and 1 natively.
// Inline so that it sees the sanitizer macros of the test's own build.
inline int StressDivisor(int slow) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return slow;
#else
  return sizeof(void *) == 4 ? slow : 1;
#endif
}

// True when the test is built against the library's objects with
// QOR_FAULT_INJECTION (the internal archive carries the definition), so the
// allocation hooks of core/alloc.h really fail allocations; false in a
// program linked with the shared library and in builds without the hooks.
// Inline, and decided by the macro: core/alloc.h gives builds without the
// hooks inline no-op stand-ins, which a weak reference would mistake for
// the real ones.
inline bool HaveFaultInjection() {
#ifdef QOR_FAULT_INJECTION
  return true;
#else
  return false;
#endif
}

}  // namespace qortest

#endif
