/* SPDX-License-Identifier: MIT */
// core/dcheck.h - invariants that run.
//
// QOR_DCHECK(cond) states what the code at that point trusts.  In debug
// builds (NDEBUG not defined) and in fault-injection builds a false `cond`
// prints "file:line: QOR_DCHECK(cond) failed" to standard error and aborts;
// in release builds it compiles away (`cond` is not evaluated, but still
// type-checked).  A check must have no side effect the code needs.
#ifndef QOR_CORE_DCHECK_H
#define QOR_CORE_DCHECK_H

#if !defined(NDEBUG) || defined(QOR_FAULT_INJECTION)
#include <stdio.h>
#include <stdlib.h>

namespace qor {
[[noreturn]] inline void DcheckFailed(const char *cond, const char *file, int line) {
  fprintf(stderr, "%s:%d: QOR_DCHECK(%s) failed\n", file, line, cond);
  abort();
}
}  // namespace qor

#define QOR_DCHECK(cond) ((cond) ? static_cast<void>(0) : ::qor::DcheckFailed(#cond, __FILE__, __LINE__))
#define QOR_DCHECK_IS_ON 1
#else
#define QOR_DCHECK(cond) static_cast<void>(sizeof(!(cond)))
#define QOR_DCHECK_IS_ON 0
#endif

#endif  // QOR_CORE_DCHECK_H
