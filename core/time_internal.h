/* SPDX-License-Identifier: MIT */
// core/time_internal.h - test hook of the time base (fault-injection
// builds only; hidden in the shared library).
#ifndef QOR_CORE_TIME_INTERNAL_H
#define QOR_CORE_TIME_INTERNAL_H

#include <stdint.h>

namespace qor {

#ifdef QOR_FAULT_INJECTION
// While `fixed`, QorUpTicksUs returns `nowUs` in every thread of the process.
void TimeFixClock(bool fixed, uint64_t nowUs);
#endif

}  // namespace qor

#endif  // QOR_CORE_TIME_INTERNAL_H
