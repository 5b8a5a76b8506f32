// SPDX-License-Identifier: MIT
// The pacing rule on a fixed clock (fault-injection builds): results at the
// edges of the 32-bit range, free of signed overflow (UBSan in the asan
// preset aborts on any).
#include <gtest/gtest.h>

#include <stdint.h>

#include "core/time_internal.h"
#include "qor/time.h"
#include "support/capture.h"

#ifdef QOR_FAULT_INJECTION
TEST(TimeInternal, PacingResultsAtThe32BitEdgesOnAFixedClock) {
  constexpr uint64_t kBase = 0x200000000u;  // room below for long waits
  constexpr uint64_t kPeriod = 1000;
  struct Case {
    const char *what;
    uint64_t nowUs;  // the clock, fixed
    uint64_t times;
    int32_t want;
  };
  const uint64_t next = kBase + kPeriod;  // times 1
  const Case cases[] = {
      {"late by 0x80000000", next + 0x80000000u, 1, INT32_MIN},
      {"late by 0x7FFFFFFF", next + 0x7FFFFFFFu, 1, -INT32_MAX},
      {"late by 2^32 + 1: low bits 1", next + 0x100000001u, 1, -1},
      {"late by 2^32 + 0x80000000", next + 0x180000000u, 1, INT32_MIN},
      {"late by just over four periods", next + 4 * kPeriod + 1, 1, -static_cast<int32_t>(4 * kPeriod + 1)},
      {"late by four periods", next + 4 * kPeriod, 1, 0},
      {"on the deadline", next, 1, 0},
      {"one period to go", kBase, 1, static_cast<int32_t>(kPeriod)},
      {"a wait of 0x7FFFFFFF", next - 0x7FFFFFFFu, 1, INT32_MAX},
      {"a wait of 0x80000000 wraps", next - 0x80000000u, 1, INT32_MIN},
  };
  for (const Case &c : cases) {
    qor::TimeFixClock(true, c.nowUs);
    int32_t r = 0;
    qortest::CaptureStdout([&] { r = QorCountWaitTimeUs(kBase, kPeriod, c.times); });
    qor::TimeFixClock(false, 0);
    EXPECT_EQ(r, c.want) << c.what;
  }
}
#else
TEST(TimeInternal, NeedsFaultInjection) { GTEST_SKIP() << "built without QOR_FAULT_INJECTION"; }
#endif
