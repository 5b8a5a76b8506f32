// SPDX-License-Identifier: MIT
// The monotonic clock and the pacing rule.
#include <gtest/gtest.h>

#include <string>

#include <time.h>

#include "qor/time.h"
#include "support/capture.h"

using qortest::CaptureStdout;
using qortest::Count;

namespace {
constexpr uint64_t kPeriod = 100000;  // 100 ms: wide margins for slow emulators
}

// QorUpTicksUs is CLOCK_MONOTONIC in microseconds (seconds * 10^6 plus
// nanoseconds / 1000): every reading lies between two readings of that
// clock taken around it, which no other clock or scale would.
TEST(Time, UpTicksIsTheMonotonicClockInMicroseconds) {
  auto monoUs = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  };
  for (int i = 0; i < 1000; i++) {
    const uint64_t before = monoUs();
    const uint64_t ours = QorUpTicksUs();
    const uint64_t after = monoUs();
    ASSERT_LE(before, ours);
    ASSERT_LE(ours, after);
  }
}

TEST(Time, PacingResults) {
  // Table of (base offset from now in periods, iteration) -> expectation.
  struct Case {
    const char *what;
    int64_t baseOffsetUs;
    uint64_t times;
    int expect;  // 0: returns 0; 1: positive about `approx`; -1: negative about `approx`
    int64_t approx;
  };
  const Case cases[] = {
      {"times 0 is now", 0, 0, 0, 0},
      {"on time, one period to go", 0, 1, 1, static_cast<int64_t>(kPeriod)},
      {"3 periods late", -4 * static_cast<int64_t>(kPeriod), 1, 0, 0},
      {"slightly late", -static_cast<int64_t>(kPeriod) - 1000, 1, 0, 0},
      {"5 periods late", -6 * static_cast<int64_t>(kPeriod), 1, -1, -5 * static_cast<int64_t>(kPeriod)},
      {"base 6 periods ahead", 5 * static_cast<int64_t>(kPeriod), 1, 1, 6 * static_cast<int64_t>(kPeriod)},
  };
  for (const Case &c : cases) {
    uint64_t base = QorUpTicksUs() + c.baseOffsetUs;
    int32_t r = 0;
    CaptureStdout([&] { r = QorCountWaitTimeUs(base, kPeriod, c.times); });
    if (c.expect == 0) {
      EXPECT_EQ(r, 0) << c.what;
    } else {
      // Generous: the call may run a whole 50 ms after `base` was taken.
      EXPECT_NEAR(static_cast<double>(r), static_cast<double>(c.approx), 50000.0) << c.what << " r=" << r;
      EXPECT_EQ(r > 0, c.expect > 0) << c.what;
    }
  }
}

TEST(Time, LongPeriodIsAcceptedUnchanged) {
  uint64_t base = QorUpTicksUs();
  int32_t r = QorCountWaitTimeUs(base, 2000000, 1);
  EXPECT_GT(r, 1500000);
  EXPECT_LE(r, 2000000);
}

// Anomalies share one process-wide counter: one message per 1024.  The test
// works from whatever the counter holds: it finds the next printing anomaly,
// then checks that exactly the 1024th after it prints again.
TEST(Time, AnomalyMessagesAreThrottledTo1In1024) {
  auto lateAnomaly = [] {
    uint64_t base = QorUpTicksUs() - 10 * kPeriod;
    return CaptureStdout([&] { QorCountWaitTimeUs(base, kPeriod, 1); });
  };
  auto earlyAnomaly = [] {
    uint64_t base = QorUpTicksUs() + 10 * kPeriod;
    return CaptureStdout([&] { QorCountWaitTimeUs(base, kPeriod, 0); });
  };
  int spins = 0;
  std::string first;
  while ((first = lateAnomaly()).empty()) ASSERT_LT(++spins, 1100);
  EXPECT_NE(first.find("[ERROR][QorCountWaitTimeUs]["), std::string::npos) << first;
  EXPECT_NE(first.find("We can't sleep baseTimeUs "), std::string::npos) << first;
  EXPECT_NE(first.find(" times 1\n\033[0m"), std::string::npos) << first;
  std::string quiet;
  for (int i = 0; i < 1023; i++) quiet += (i % 2 ? lateAnomaly() : earlyAnomaly());
  EXPECT_EQ(quiet, "");
  std::string again = earlyAnomaly();  // the 1025th: the early kind shares the counter
  EXPECT_EQ(Count(again, "We Need sleep a long time nextMs "), 1) << again;
  // Normal iterations neither print nor count.
  std::string normal = CaptureStdout([] { QorCountWaitTimeUs(QorUpTicksUs(), kPeriod, 1); });
  EXPECT_EQ(normal, "");
}
