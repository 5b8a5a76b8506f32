// SPDX-License-Identifier: MIT
// Message queue creation when memory runs out: every allocation of a
// create fails in turn, and each failure leaves nothing behind (LeakSanitizer
// checks that in the asan build) and prints what the queue promises.
#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <string>

#include "core/alloc.h"
#include "qor/msgqueue.h"
#include "support/capture.h"

#ifdef QOR_FAULT_INJECTION

using qortest::Ptr;
using qortest::CaptureStdout;
using qortest::MaskSourceLines;
using qortest::PrintedError;

namespace {

// The address printed after `word` (the record is gone, so it is read back).
std::string AddressAfter(const std::string &out, const std::string &word) {
  size_t at = out.find(word);
  if (at == std::string::npos) return "(none)";
  at += word.size();
  return out.substr(at, out.find(' ', at) - at);
}

}  // namespace

TEST(QueueOutOfMemory, EachFailingAllocationOfCreate) {
  // The module's object set exists before the walk, so only the queue's own
  // allocations are counted: record, slot array, registry entry.
  CaptureStdout([] { QorMessageQueueDestroy(QorMessageQueueCreate("warm", 0)); });

  QorMessageQueue *q = nullptr;
  qor::FaultInjectFailAt(1);  // the record
  std::string out = CaptureStdout([&] { q = QorMessageQueueCreate("oom", 0); });
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(out, "");

  qor::FaultInjectFailAt(2);  // the slot array: the release line, empty name
  out = CaptureStdout([&] { q = QorMessageQueueCreate("oom", 0); });
  EXPECT_EQ(q, nullptr);
  std::string addr = AddressAfter(out, "release ");
  EXPECT_EQ(MaskSourceLines(out), PrintedError("QorMessageQueueRelease", "release " + addr + " name ()"));

  qor::FaultInjectFailAt(3);  // the registry entry: create line, then release
  out = CaptureStdout([&] { q = QorMessageQueueCreate("oom", 0); });
  EXPECT_EQ(q, nullptr);
  addr = AddressAfter(out, "create ");
  EXPECT_EQ(MaskSourceLines(out), PrintedError("QorMessageQueueCreate", "create " + addr + " name (oom)") +
                                    PrintedError("QorMessageQueueRelease", "release " + addr + " name (oom)"));

  qor::FaultInjectFailAt(4);  // nothing left to fail
  out = CaptureStdout([&] { q = QorMessageQueueCreate("oom", 0); });
  qor::FaultInjectFailAt(0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(MaskSourceLines(out), PrintedError("QorMessageQueueCreate", "create " + Ptr(q) + " name (oom)"));
  CaptureStdout([&] { EXPECT_EQ(QorMessageQueueDestroy(q), 0); });
}

TEST(QueueOutOfMemory, AllocAndInitFailsCleanly) {
  for (long n = 1; n <= 2; n++) {
    qor::FaultInjectFailAt(n);
    QorMessageQueue *q = reinterpret_cast<QorMessageQueue *>(1);
    CaptureStdout([&] { q = QorMessageQueueAllocAndInit("a", 0); });
    EXPECT_EQ(q, nullptr) << n;
  }
  qor::FaultInjectFailAt(0);
}

#else

TEST(QueueOutOfMemory, NeedsFaultInjection) { GTEST_SKIP() << "built without QOR_FAULT_INJECTION"; }

#endif
