// SPDX-License-Identifier: MIT
// Built-in exercises when their object cannot be made: every allocation of
// the queue's (or the asynchronous file's) creation is failed in turn; the
// exercise then starts no thread, writes nothing, waits for nothing and
// returns at once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "qor/asyncfile.h"
#include "qor/exercise.h"
#include "qor/msgqueue.h"
#include "support/build.h"
#include "support/capture.h"

using qortest::MsSince;
using qortest::CaptureStdout;
using qortest::Count;

// The hooks exist only in builds with QOR_FAULT_INJECTION (a definition of
// the library's objects, not of this test), hence weak references;
// HaveFaultInjection tells whether they are there.
namespace qor {
void FaultInjectFailAt(long n) __attribute__((weak));
long AllocCount() __attribute__((weak));
}  // namespace qor

using qortest::HaveFaultInjection;

TEST(QueueExerciseNoMemory, NoQueueMeansNoThreadsAndNoWait) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
  // Make the module's object set now, then count what one creation allocates.
  long perCreate = 0;
  CaptureStdout([&] {
    QorMessageQueueDestroy(QorMessageQueueCreate("warm", 0));
    qor::FaultInjectFailAt(0);
    QorMessageQueue *q = QorMessageQueueCreate("count", 0);
    perCreate = qor::AllocCount();
    QorMessageQueueDestroy(q);
  });
  ASSERT_GE(perCreate, 1) << "the registration allocates at least its entry";
  RecordProperty("allocations_per_create", static_cast<int>(perCreate));

  for (long n = 1; n <= perCreate; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(perCreate) + " fails");
    auto t0 = std::chrono::steady_clock::now();
    std::string out = CaptureStdout([&] {
      qor::FaultInjectFailAt(n);
      QorMessageQueueTest();
      qor::FaultInjectFailAt(0);
    });
    // A started receiver would pace 33 passes of 100 ms: 3.3 s.
    EXPECT_LT(MsSince(t0), 2500);
    EXPECT_EQ(Count(out, "]q1 "), 0) << out;
    EXPECT_EQ(Count(out, "sned q"), 0);
    EXPECT_EQ(Count(out, "receive q"), 0);
  }
}

TEST(AsyncFileExerciseNoMemory, NoFileMeansNoPassesAndNoBytes) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  qortest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  long perCreate = 0;
  CaptureStdout([&] {
    QorAsyncFileDestroy(QorAsyncFileCreate("./warm", QOR_ASYNC_FILE_WRITE, 0666, 1024, nullptr, nullptr, nullptr));
    qor::FaultInjectFailAt(0);
    QorAsyncFile *f = QorAsyncFileCreate("./count", QOR_ASYNC_FILE_WRITE, 0666, 1024, nullptr, nullptr, nullptr);
    perCreate = qor::AllocCount();
    QorAsyncFileDestroy(f);
  });
  RecordProperty("allocations_per_create", static_cast<int>(perCreate));
  ASSERT_GE(perCreate, 3) << "record, buffer and thread at least";

  for (long n = 1; n <= perCreate; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(perCreate) + " fails");
    unlink("b.txt");
    auto t0 = std::chrono::steady_clock::now();
    std::string out = CaptureStdout([&] {
      qor::FaultInjectFailAt(n);
      QorAsyncFileTest();
      qor::FaultInjectFailAt(0);
    });
    EXPECT_LT(MsSince(t0), 2500);
    EXPECT_EQ(Count(out, "BaseTime"), 0) << out;
    struct stat st;
    if (stat("b.txt", &st) == 0) {
      EXPECT_EQ(st.st_size, 0) << "opened, maybe, but never written";
    }
  }

  ASSERT_EQ(chdir(saved), 0);
}
