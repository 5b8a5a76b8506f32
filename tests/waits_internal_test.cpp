// SPDX-License-Identifier: MIT
// Timed waits count on CLOCK_MONOTONIC, so a stepped wall clock (an NTP
// sync after boot) never stretches or cuts them: the queue's receive and the
// thread's stop poll wait on condition variables made with that clock.  A
// deadline read on the monotonic clock 200 ms ahead is honoured in full; a
// variable counting on the wall clock would see it (time since boot)
// decades in the past and return at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>

#include "ipc/msgqueue_internal.h"
#include "qor/msgqueue.h"
#include "qor/thread.h"
#include "support/capture.h"
#include "thread/thread_internal.h"

TEST(Waits, QueueAndThreadConditionVariablesCountOnTheMonotonicClock) {
  QorMessageQueue *q = nullptr;
  qortest::CaptureStdout([&] { q = QorMessageQueueCreate("clock", 0); });
  QorThread *t = QorThreadCreate("clock", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(t, nullptr);
  struct Row {
    const char *what;
    std::function<int(const timespec &)> wait;
  };
  const Row rows[] = {
      {"queue", [&](const timespec &d) { return qor::QueueWaitUntil(q, d); }},
      {"thread", [&](const timespec &d) { return qor::ThreadWaitUntil(t, d); }},
  };
  for (const Row &row : rows) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 200000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_nsec -= 1000000000;
      deadline.tv_sec++;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int r;
    while ((r = row.wait(deadline)) == 0) {
    }  // a spurious wake-up waits on
    EXPECT_EQ(r, ETIMEDOUT) << row.what;
    EXPECT_GE(qortest::MsSince(t0), 190) << row.what;
  }
  EXPECT_EQ(QorThreadDestroy(t), 1);
  qortest::CaptureStdout([&] { QorMessageQueueDestroy(q); });
}
