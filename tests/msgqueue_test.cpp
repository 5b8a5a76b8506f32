// SPDX-License-Identifier: MIT
// Message queues: the 1024-slot ring and its wrap, the receive timeouts, a
// release that leaves a live queue alone, the printed create/release lines,
// destroy while a receiver is inside, and many producers and consumers at
// once.  (Unknown handles: stale_handles_test.)
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qor/msgqueue.h"
#include "support/build.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/procstat.h"

using qortest::Ptr;
using qortest::MsSince;
using qortest::CaptureStdout;
using qortest::Count;
using qortest::MaskSourceLines;
using qortest::MaskTime;
using qortest::StressDivisor;
using qortest::StdoutCapture;

namespace {

using Clock = std::chrono::steady_clock;

std::string CreateLine(const void *q, const std::string &name) {
  return qortest::PrintedError("QorMessageQueueCreate", "create " + Ptr(q) + " name (" + name + ")");
}
std::string ReleaseLine(const void *q, const std::string &name) {
  return qortest::PrintedError("QorMessageQueueRelease", "release " + Ptr(q) + " name (" + name + ")");
}

// A queue for one test, destroyed at the end unless the test did it.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureStdout([&] { q_ = QorMessageQueueCreate("test.q", 0); });
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
    if (q_ != nullptr) CaptureStdout([&] { QorMessageQueueDestroy(q_); });
  }
  QorMessageQueue *q_ = nullptr;
};

}  // namespace

TEST_F(Queue, RingHolds1024AndKeepsOrderAcrossWraps) {
  uintptr_t next_in = 1, next_out = 1;
  for (int i = 0; i < QOR_MESSAGE_QUEUE_CAPACITY; i++) ASSERT_EQ(QorMessageQueueSendMsg(q_, next_in++), 0) << i;
  EXPECT_EQ(QorMessageQueueSendMsg(q_, 0xFFFF), -16);  // the 1025th
  // Take one, put one, several times around the ring: the head and the write
  // slot both cross the end of the storage.
  for (int i = 0; i < 3 * QOR_MESSAGE_QUEUE_CAPACITY + 17; i++) {
    uintptr_t m = 0;
    ASSERT_EQ(QorMessageQueueReceiveMsg(q_, &m, 0), 0);
    ASSERT_EQ(m, next_out++);
    ASSERT_EQ(QorMessageQueueSendMsg(q_, next_in++), 0);
    ASSERT_EQ(QorMessageQueueSendMsg(q_, 0xFFFF), -16) << "still full";
  }
  for (int i = 0; i < QOR_MESSAGE_QUEUE_CAPACITY; i++) {
    uintptr_t m = 0;
    ASSERT_EQ(QorMessageQueueReceiveMsg(q_, &m, 0), 0);
    ASSERT_EQ(m, next_out++);
  }
  uintptr_t m = 77;
  EXPECT_EQ(QorMessageQueueReceiveMsg(q_, &m, 0), -11);
  EXPECT_EQ(m, 77u) << "out is written only on success";
}

TEST_F(Queue, MessagesAreWholePointerWords) {
  const uintptr_t words[] = {UINTPTR_MAX, UINTPTR_MAX / 2 + 1, 1, reinterpret_cast<uintptr_t>(&words)};
  for (uintptr_t w : words) ASSERT_EQ(QorMessageQueueSendMsg(q_, w), 0);
  for (uintptr_t w : words) {
    uintptr_t m = 0;
    ASSERT_EQ(QorMessageQueueReceiveMsg(q_, &m, 0), 0);
    EXPECT_EQ(m, w);
  }
}

TEST_F(Queue, BadArguments) {
  EXPECT_EQ(QorMessageQueueSendMsg(q_, 0), -22);  // 0 is not a message
  EXPECT_EQ(QorMessageQueueSendMsg(nullptr, 5), -22);
  uintptr_t m = 0;
  EXPECT_EQ(QorMessageQueueReceiveMsg(q_, &m, 0), -11) << "the refused 0 was not stored";
  EXPECT_EQ(QorMessageQueueReceiveMsg(q_, nullptr, 0), -22);
  EXPECT_EQ(QorMessageQueueReceiveMsg(nullptr, &m, 0), -22);
  EXPECT_EQ(QorMessageQueueDestroy(nullptr), 0);
}

// Each row runs on its own queue and thread, so the slow rows overlap.
TEST(QueueTimeout, EmptyQueueWaitsAsLongAsAsked) {
  struct Row {
    int timeoutMs;
    int expect;
    long long minMs;  // the wait never ends early
    long long maxMs;  // generous: loaded machines and qemu
  };
  const Row rows[] = {
      {0, -11, 0, 400},
      {200, 110, 200, 1500},
      {2500, 110, 2500, 4500},  // waits beyond a second are honoured in full
      {-2, 110, 0, 400},        // below -1: a deadline in the past
      {-1000, 110, 0, 400},
      {INT_MIN, 110, 0, 400},
  };
  struct Result {
    int rc = 0;
    long long ms = 0;
    uintptr_t out = 0;
  };
  std::vector<Result> results(sizeof(rows) / sizeof(rows[0]));
  std::vector<QorMessageQueue *> queues;
  CaptureStdout([&] {
    for (size_t i = 0; i < results.size(); i++) queues.push_back(QorMessageQueueCreate("timeout", 0));
  });
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); i++) {
    threads.emplace_back([&, i] {
      results[i].out = 0xABC;
      auto t0 = Clock::now();
      results[i].rc = QorMessageQueueReceiveMsg(queues[i], &results[i].out, rows[i].timeoutMs);
      results[i].ms = MsSince(t0);
    });
  }
  for (auto &t : threads) t.join();
  for (size_t i = 0; i < results.size(); i++) {
    SCOPED_TRACE("timeout " + std::to_string(rows[i].timeoutMs));
    EXPECT_EQ(results[i].rc, rows[i].expect);
    EXPECT_GE(results[i].ms, rows[i].minMs);
    EXPECT_LE(results[i].ms, rows[i].maxMs);
    EXPECT_EQ(results[i].out, 0xABCu);
  }
  CaptureStdout([&] {
    for (QorMessageQueue *q : queues) QorMessageQueueDestroy(q);
  });
}

// A send from another thread ends a wait early, for a bounded wait and for
// an endless one (whose wake-up comes after more than one 500 ms slice).
TEST(QueueTimeout, SendFromAnotherThreadEndsTheWait) {
  struct Row {
    int timeoutMs;
    int sendAfterMs;
  };
  const Row rows[] = {{200, 50}, {5000, 50}, {-1, 50}, {-1, 1200}};
  for (const Row &row : rows) {
    SCOPED_TRACE("timeout " + std::to_string(row.timeoutMs) + " send after " + std::to_string(row.sendAfterMs));
    QorMessageQueue *q = nullptr;
    CaptureStdout([&] { q = QorMessageQueueCreate("early", 0); });
    ASSERT_NE(q, nullptr);
    // Taken before the sender exists: its sleep cannot start earlier.
    const auto t0 = Clock::now();
    std::atomic<long long> sentAtMs{-1};
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.sendAfterMs));
      sentAtMs = MsSince(t0);  // the send comes no earlier
      EXPECT_EQ(QorMessageQueueSendMsg(q, 0x5EED), 0);
    });
    uintptr_t m = 0;
    int rc = QorMessageQueueReceiveMsg(q, &m, row.timeoutMs);
    long long ms = MsSince(t0);
    sender.join();
    if (row.timeoutMs == 200 && rc == 110) {
      // Only a sender starved past the deadline (loaded machine) excuses the
      // timeout; its message must then still be there for the next receive.
      EXPECT_GE(sentAtMs.load(), row.timeoutMs - 20) << "timed out although the message came at " << sentAtMs.load()
                                                     << " ms";
      EXPECT_EQ(QorMessageQueueReceiveMsg(q, &m, 0), 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_GE(ms, row.sendAfterMs - 1);
      if (row.timeoutMs > 0) {
        EXPECT_LT(ms, row.timeoutMs);
      }
    }
    EXPECT_EQ(m, 0x5EEDu);
    CaptureStdout([&] { QorMessageQueueDestroy(q); });
  }
}

TEST(QueueLines, CreateAndReleaseLinesAreExact) {
  QorMessageQueue *q = nullptr;
  std::string created = CaptureStdout([&] { q = QorMessageQueueCreate("lines", 0); });
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(MaskSourceLines(created), CreateLine(q, "lines"));
  int rc = -1;
  std::string released = CaptureStdout([&] { rc = QorMessageQueueDestroy(q); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(MaskSourceLines(released), ReleaseLine(q, "lines"));
}

TEST(QueueLines, NameIsCutTo15AndNullIsEmpty) {
  struct Row {
    const char *given;
    const char *kept;
  };
  const Row rows[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},  // 20 -> first 15
      {"abcdefghijklmno", "abcdefghijklmno"},       // 15 kept whole
      {"", ""},
      {nullptr, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.given != nullptr ? row.given : "(null)");
    QorMessageQueue *q = nullptr;
    std::string out = CaptureStdout([&] {
      q = QorMessageQueueCreate(row.given, 0);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(QorMessageQueueDestroy(q), 0);
    });
    EXPECT_EQ(MaskSourceLines(out), CreateLine(q, row.kept) + ReleaseLine(q, row.kept));
  }
}

// The exported release function never frees a live handle under its users.
TEST(QueueHandles, ReleaseLeavesARegisteredQueueAlone) {
  QorMessageQueue *q = nullptr;
  CaptureStdout([&] { q = QorMessageQueueCreate("live", 0); });
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(CaptureStdout([&] { QorMessageQueueRelease(q); }), "");
  uintptr_t m = 0;
  EXPECT_EQ(QorMessageQueueSendMsg(q, 4), 0);
  EXPECT_EQ(QorMessageQueueReceiveMsg(q, &m, 0), 0);
  EXPECT_EQ(m, 4u);
  int rc = -1;
  std::string out = CaptureStdout([&] { rc = QorMessageQueueDestroy(q); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(MaskSourceLines(out), ReleaseLine(q, "live"));
}

// Destroy while a receiver waits inside returns 1; the queue stays usable
// for that receiver, and the release line comes when the receive returns,
// from the receiver's thread.
TEST(QueueDestroy, WhileAReceiverWaitsReleasesWhenItReturns) {
  struct Row {
    int timeoutMs;
    bool sendAfterDestroy;
    int expect;
  };
  const Row rows[] = {{-1, true, 0}, {1500, false, 110}};
  for (const Row &row : rows) {
    SCOPED_TRACE("timeout " + std::to_string(row.timeoutMs));
    QorMessageQueue *q = nullptr;
    CaptureStdout([&] { q = QorMessageQueueCreate("busy", 0); });
    ASSERT_NE(q, nullptr);
    std::atomic<int> tid{0};
    std::atomic<bool> returned{false};
    int rc = -100;
    uintptr_t m = 0;
    StdoutCapture during;
    std::thread receiver([&] {
      tid = qortest::CurrentTid();
      rc = QorMessageQueueReceiveMsg(q, &m, row.timeoutMs);
      returned = true;
    });
    // Inside its wait: asleep for 50 ms in a row (a lock on its way in
    // would hold it only for moments).
    ASSERT_TRUE(qortest::WaitFor([&] { return tid.load() != 0; }, 10000));
    ASSERT_TRUE(qortest::SleepsSteadily(tid, 50, 10000));
    EXPECT_FALSE(returned);
    EXPECT_EQ(QorMessageQueueDestroy(q), 1);
    std::string at_destroy = during.Stop();
    EXPECT_EQ(at_destroy, "") << "no release while the receiver holds the queue";

    StdoutCapture after;
    if (row.sendAfterDestroy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past one 500 ms slice
      EXPECT_FALSE(returned) << "an endless receive keeps waiting after destroy";
      EXPECT_EQ(QorMessageQueueSendMsg(q, 0xD0), 0) << "still registered while held";
    }
    receiver.join();
    std::string at_return = after.Stop();
    EXPECT_EQ(rc, row.expect);
    EXPECT_EQ(m, row.sendAfterDestroy ? 0xD0u : 0u);
    EXPECT_EQ(MaskSourceLines(at_return), ReleaseLine(q, "busy"));
    EXPECT_EQ(QorMessageQueueSendMsg(q, 1), -22) << "released now";
  }
}

// Many senders and receivers hammer one queue while it is destroyed: calls
// either work or are refused, and the queue is released exactly once, by
// whichever thread held the last reference.
TEST(QueueDestroy, RacesWithManySendersAndReceivers) {
  const int rounds = 40 / StressDivisor(10) + 4;
  for (int round = 0; round < rounds; round++) {
    QorMessageQueue *q = nullptr;
    CaptureStdout([&] { q = QorMessageQueueCreate("race", 0); });
    ASSERT_NE(q, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    StdoutCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        started++;
        while (!stop) {
          uintptr_t m = 0;
          int rc = (t % 2 == 0) ? QorMessageQueueSendMsg(q, 1 + t) : QorMessageQueueReceiveMsg(q, &m, 1);
          if (t % 2 == 0) {
            EXPECT_TRUE(rc == 0 || rc == -16 || rc == -22) << rc;
          } else {
            EXPECT_TRUE(rc == 0 || rc == -11 || rc == 110) << rc;
          }
        }
      });
    }
    while (started < 4) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int rc = QorMessageQueueDestroy(q);
    EXPECT_TRUE(rc == 0 || rc == 1);
    stop = true;
    for (auto &t : threads) t.join();
    std::string out = cap.Stop();
    ASSERT_EQ(Count(out, "]release "), 1) << out;
    EXPECT_EQ(QorMessageQueueSendMsg(q, 1), -22);
  }
}

// 4 producers and 4 consumers pass distinct messages through one queue:
// each arrives exactly once, and each consumer sees every producer's
// messages in the order they were sent.
TEST(QueueStress, FourProducersFourConsumersDeliverEachMessageOnce) {
  const int kProducers = 4, kConsumers = 4;
  const uintptr_t per_producer = 250000 / StressDivisor(10);
  const uintptr_t total = per_producer * kProducers;
  QorMessageQueue *q = nullptr;
  CaptureStdout([&] { q = QorMessageQueueCreate("stress", 0); });
  ASSERT_NE(q, nullptr);

  // Message = producer << shift | (sequence + 1): never 0, and distinct.
  const int shift = sizeof(uintptr_t) * 8 - 4;
  std::vector<std::atomic<uint8_t>> seen(total);
  for (auto &s : seen) s.store(0, std::memory_order_relaxed);
  std::atomic<uintptr_t> received{0};
  std::atomic<int> order_faults{0}, busy{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (uintptr_t i = 0; i < per_producer; i++) {
        uintptr_t msg = (static_cast<uintptr_t>(p) << shift) | (i + 1);
        int rc;
        while ((rc = QorMessageQueueSendMsg(q, msg)) == -16) {
          busy++;
          sched_yield();
        }
        ASSERT_EQ(rc, 0);
      }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&] {
      uintptr_t last[kProducers] = {0, 0, 0, 0};
      while (received.load() < total) {
        uintptr_t m = 0;
        int rc = QorMessageQueueReceiveMsg(q, &m, 20);
        if (rc != 0) {
          ASSERT_TRUE(rc == -11 || rc == 110) << rc;
          continue;
        }
        uintptr_t p = m >> shift;
        uintptr_t seq = m & ((static_cast<uintptr_t>(1) << shift) - 1);
        ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
        ASSERT_GE(seq, 1u);
        ASSERT_LE(seq, per_producer);
        if (seq <= last[p]) order_faults++;
        last[p] = seq;
        seen[p * per_producer + seq - 1]++;
        received++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(received.load(), total);
  EXPECT_EQ(order_faults.load(), 0);
  uintptr_t missing = 0, doubled = 0;
  for (auto &s : seen) {
    if (s == 0) missing++;
    if (s > 1) doubled++;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(doubled, 0u);
  uintptr_t m = 0;
  EXPECT_EQ(QorMessageQueueReceiveMsg(q, &m, 0), -11);
  CaptureStdout([&] { EXPECT_EQ(QorMessageQueueDestroy(q), 0); });
  RecordProperty("full_queue_retries", busy.load());
}

// Receives with a deadline already past race with a busy sender.  A timed
// wait may still report a wake-up (it consumed a signal before looking at
// its deadline): such a receive must then take the message or say -11,
// never answer 0 without a message.  Every message sent is received once.
TEST(QueueStress, PastDeadlineReceivesNeverSucceedEmptyHanded) {
  const uintptr_t total = 200000 / StressDivisor(10);
  QorMessageQueue *q = nullptr;
  CaptureStdout([&] { q = QorMessageQueueCreate("past", 0); });
  ASSERT_NE(q, nullptr);
  std::atomic<bool> done{false};
  std::atomic<uintptr_t> got{0}, empty_handed{0}, sum{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; r++) {
    receivers.emplace_back([&] {
      while (!done) {
        uintptr_t m = 0;
        int rc = QorMessageQueueReceiveMsg(q, &m, -5);
        if (rc == 0) {
          if (m == 0) empty_handed++;
          got++;
          sum += m;
        } else {
          EXPECT_TRUE(rc == 110 || rc == -11) << rc;
        }
      }
    });
  }
  uintptr_t sent_sum = 0;
  for (uintptr_t i = 1; i <= total; i++) {
    while (QorMessageQueueSendMsg(q, i) == -16) sched_yield();
    sent_sum += i;
  }
  done = true;
  for (auto &t : receivers) t.join();
  uintptr_t m = 0;
  while (QorMessageQueueReceiveMsg(q, &m, 0) == 0) {  // what the receivers left
    got++;
    sum += m;
  }
  EXPECT_EQ(empty_handed.load(), 0u);
  EXPECT_EQ(got.load(), total);
  EXPECT_EQ(sum.load(), sent_sum);
  CaptureStdout([&] { QorMessageQueueDestroy(q); });
}

// A thread cancelled while it waits in a receive with no time limit: the
// wait is not a cancellation point, so the cancel stays pending, the
// receive returns the next message as usual, and the thread ends at its
// next cancellation point.  The queue is left as it was: no lock held, no
// reference kept (the next send goes through, and the destroy releases at
// once).  In a child, with an alarm: a send that waits for ever fails it.
namespace {
void *ReceiveThenTestCancel(void *arg) {
  QorMessageQueue *q = static_cast<QorMessageQueue *>(arg);
  uintptr_t msg = 0;
  const int rc = QorMessageQueueReceiveMsg(q, &msg, -1);
  static uintptr_t got;
  got = rc == 0 ? msg : 0;
  if (got != 41) return nullptr;
  pthread_testcancel();  // the pending cancel ends the thread here
  return &got;
}
}  // namespace

TEST(QueueCancel, ACancelledReceiverLeavesNoLockAndNoReference) {
  const qortest::ChildRun child = qortest::RunInChild([] {
    alarm(10);
    QorMessageQueue *q = QorMessageQueueCreate("cancel", 4);
    if (q == nullptr) return 2;
    pthread_t receiver;
    if (pthread_create(&receiver, nullptr, ReceiveThenTestCancel, q) != 0) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside its wait
    if (pthread_cancel(receiver) != 0) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (QorMessageQueueSendMsg(q, 41) != 0) return 5;  // waits for ever on a lock left held
    void *ret = nullptr;
    if (pthread_join(receiver, &ret) != 0) return 6;
    if (ret != PTHREAD_CANCELED) return 7;  // null: the receive did not return 41; else not cancelled
    if (QorMessageQueueSendMsg(q, 42) != 0) return 9;
    return QorMessageQueueDestroy(q) == 0 ? 0 : 10;  // 1: a reference was left set
  });
  EXPECT_EQ(child.signal, 0) << "14 (SIGALRM): a call on the queue waited for ever";
  EXPECT_EQ(child.status, 0) << child.out;
}
