/* SPDX-License-Identifier: MIT */
/**
 * @file qor/time.h
 * @brief the monotonic microsecond clock and the drift-free pacing rule.
 *
 * All times are unsigned 64-bit microseconds of CLOCK_MONOTONIC.  Both
 * functions keep no lock and may be called from any thread.
 */
#ifndef QOR_TIME_H
#define QOR_TIME_H

#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/**
 * @brief Read the monotonic clock.
 * @return Microseconds since an unspecified fixed point (boot on Linux);
 *         never decreases within a process.
 */
QOR_API uint64_t QorUpTicksUs(void);

/**
 * @brief How long to sleep so that iteration @p times ends exactly
 *        @p times periods after @p baseTimeUs.
 *
 * Let next = baseTimeUs + perTimeUs * times.  A wait of more than four
 * periods, or a lateness of more than four periods, is an anomaly: anomalies
 * of the whole process share one counter, and only the 1st, 1025th, 2049th,
 * ... prints an ERROR line.
 *
 * @param[in] baseTimeUs Start of the periodic activity (a QorUpTicksUs value).
 * @param[in] perTimeUs  Period in microseconds (values above one second are
 *                       accepted unchanged).
 * @param[in] times      Number of the current iteration.
 * @return Above 0: microseconds to sleep (also for a long wait, which is
 *         reported but returned in full).  0: go on at once (on time, or up
 *         to four periods late).  Below 0: minus the lateness, when the
 *         iteration is more than four periods late.  The result is 32 bits:
 *         waits or lateness beyond about 35 minutes wrap.
 */
QOR_API int32_t QorCountWaitTimeUs(uint64_t baseTimeUs, uint64_t perTimeUs, uint64_t times);

QOR_END_DECLS

#endif /* QOR_TIME_H */
