// SPDX-License-Identifier: MIT
// core/time.cpp - the monotonic clock and the pacing rule of periodic work.
//
// Pacing is computed against a fixed start (iteration n ends at
// base + n * period), so the time taken by the work never accumulates as
// drift.  Anomalies (more than four periods early or late) share one
// process-wide counter that throttles their messages to one in 1024.
#include <time.h>

#include <atomic>

#include "core/atomic64.h"
#include "core/log.h"
#include "core/time_internal.h"
#include "qor/time.h"

namespace {

// Only throttles a diagnostic, so relaxed ordering is enough.
qor::Atomic64 qorCountPrint{0};

// True for the 1st, 1025th, 2049th, ... anomaly; counts every anomaly.
bool QorCountAnomaly() { return (qorCountPrint.fetch_add(1, std::memory_order_relaxed) & 0x3FF) == 0; }

#ifdef QOR_FAULT_INJECTION
std::atomic<bool> gClockFixed{false};
qor::Atomic64 gFixedNowUs{0};
#endif

}  // namespace

#ifdef QOR_FAULT_INJECTION
void qor::TimeFixClock(bool fixed, uint64_t nowUs) {
  gFixedNowUs.store(nowUs, std::memory_order_relaxed);
  gClockFixed.store(fixed, std::memory_order_relaxed);
}
#endif

uint64_t QorUpTicksUs(void) {
#ifdef QOR_FAULT_INJECTION
  if (gClockFixed.load(std::memory_order_relaxed)) return gFixedNowUs.load(std::memory_order_relaxed);
#endif
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int32_t QorCountWaitTimeUs(uint64_t baseTimeUs, uint64_t perTimeUs, uint64_t times) {
  if (perTimeUs > 1000000u) {
    QOR_LOG_INFO_AS(LOG_WARNING, "baseTimeUs %lld perTimeUs %lld times %lld input error.\n", static_cast<long long>(baseTimeUs),
                 static_cast<long long>(perTimeUs), static_cast<long long>(times));
  }
  const uint64_t next = baseTimeUs + perTimeUs * times;
  const uint64_t now = QorUpTicksUs();
  const uint64_t limit = 4 * perTimeUs;
  if (now < next) {
    const uint64_t wait = next - now;
    if (wait > limit && QorCountAnomaly()) {
      QOR_LOG_ERROR_AS(LOG_WARNING, "We Need sleep a long time nextMs %llu realMs %llu perTimeMs %llu wait %d ms\n",
                    static_cast<unsigned long long>(next / 1000), static_cast<unsigned long long>(now / 1000),
                    static_cast<unsigned long long>(perTimeUs / 1000), static_cast<int32_t>(wait / 1000));
    }
    return static_cast<int32_t>(wait);
  }
  if (now == next) return 0;
  const uint64_t late = now - next;
  if (late <= limit) return 0;
  if (QorCountAnomaly()) {
    QOR_LOG_ERROR_AS(LOG_WARNING, "We can't sleep baseTimeUs %llu nextMs %llu realMs %llu perTimeMs %llu wait %d ms times %llu\n",
                  static_cast<unsigned long long>(baseTimeUs / 1000), static_cast<unsigned long long>(next / 1000),
                  static_cast<unsigned long long>(now / 1000), static_cast<unsigned long long>(perTimeUs / 1000),
                  static_cast<int32_t>(late / 1000), static_cast<unsigned long long>(times));
  }
  // The low 32 bits of late, negated modulo 2^32: a lateness whose low bits
  // are 0x80000000 gives INT32_MIN, never a signed overflow.
  return static_cast<int32_t>(0u - static_cast<uint32_t>(late));
}
