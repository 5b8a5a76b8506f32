/* SPDX-License-Identifier: MIT */
// core/alloc.h - the library's allocation entry points.
//
// Every heap allocation of the library goes through qor::Calloc /
// qor::StrDup, so that the internal test archive built with QOR_FAULT_INJECTION
// can make the Nth allocation fail and tests can walk every failure path of a
// creation.  Without the option (and always in what ships) these are plain
// inline calls of the C library.
#ifndef QOR_CORE_ALLOC_H
#define QOR_CORE_ALLOC_H

#include <stdlib.h>
#include <string.h>

#include "core/testpoint.h"

namespace qor {

#ifdef QOR_FAULT_INJECTION
// True when the allocation being made now must fail.
bool AllocShouldFail();
// Test hooks: fail the `n`th allocation from now (1 = the next one), or
// never (n <= 0).  AllocCount() counts allocations since the last arming.
void FaultInjectFailAt(long n);
long AllocCount();
// Test hook: while on, every optional allocation (CallocOptional) fails.
void FaultInjectFailOptional(bool on);
bool OptionalAllocShouldFail();
#else
QOR_TEST_POINT_NOOP bool AllocShouldFail() { return false; }
QOR_TEST_POINT_NOOP void FaultInjectFailAt(long) {}
QOR_TEST_POINT_NOOP long AllocCount() { return 0; }
QOR_TEST_POINT_NOOP void FaultInjectFailOptional(bool) {}
QOR_TEST_POINT_NOOP bool OptionalAllocShouldFail() { return false; }
#endif

inline void *Calloc(size_t count, size_t size) {
  if (AllocShouldFail()) return nullptr;
  return calloc(count, size);
}

// An allocation that a call can do without (it keeps working, less well,
// when it fails): not counted by the failure walks above, which expect a
// creation to fail when any of its allocations does.
inline void *CallocOptional(size_t count, size_t size) {
  if (OptionalAllocShouldFail()) return nullptr;
  return calloc(count, size);
}

// A zero-filled copy of the first `len` bytes of `s`, terminated.
inline char *StrNDup(const char *s, size_t len) {
  char *p = static_cast<char *>(Calloc(len + 1, 1));
  if (p != nullptr) memcpy(p, s, len);
  return p;
}
inline char *StrDup(const char *s) { return StrNDup(s, strlen(s)); }

}  // namespace qor

#endif  // QOR_CORE_ALLOC_H
