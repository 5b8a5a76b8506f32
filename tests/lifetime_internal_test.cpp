// SPDX-License-Identifier: MIT
// Lifetime, white-box: cycles that only the library's own hooks can drive
// quickly.  A device that boots before its log directory can be written
// replaces its failed default log at every retry (at most once a minute
// once the interval has grown), for as long as the directory stays
// unwritable: each replacement makes a file record with its worker and
// buffer and destroys the one before, and must leave nothing behind.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "asyncfile/asyncfile_internal.h"
#include "qor/asynclog.h"
#include "qor/log.h"
#include "support/procstat.h"

namespace {

// Counts the failed opens ("FD %d, %s Write Failed!"), one per new default.
std::atomic<int> gFailedOpens{0};
void CountFailedOpens(const QorLogRecord *record, void *) {
  if (strstr(record->text, " Write Failed!") != nullptr) gFailedOpens++;
}

TEST(LifetimeInternal, FailedDefaultLogReplacedAgainAndAgain) {
  char tmpl[] = "/tmp/qor_lifetime_int_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;  // a directory at the path: every open fails
  QorLogSetHandler(CountFailedOpens, nullptr);
  const int base = qortest::BaseThreadCount();
  // Every call makes a new default whose open fails, and destroys it again.
  qor::AsyncLogUseDefaultPath(dir.c_str());
  auto cycles = [&](int n) {
    for (int i = 0; i < n; i++) {
      qor::AsyncLogDestroyDefault();
      EXPECT_EQ(QorAsyncLog(nullptr, 1, 0, nullptr, "line %d\n", i), -22);
    }
  };
  cycles(20);
  ASSERT_TRUE(qortest::ThreadsBecome(base + 1));  // the current default's worker
  const long heap = qortest::HeapInUse();
  const int fds = qortest::OpenFdCount();
  const int maps = qortest::MapCount();
  gFailedOpens = 0;
  cycles(300);
  EXPECT_EQ(gFailedOpens.load(), 300);  // each call made a new default
  ASSERT_TRUE(qortest::ThreadsBecome(base + 1));
  EXPECT_LE(qortest::HeapInUse() - heap, 16 * 1024);
  EXPECT_EQ(qortest::OpenFdCount(), fds);
  EXPECT_LE(qortest::MapCount() - maps, 16);
  EXPECT_EQ(qor::AsyncLogDestroyDefault(), 0);
  qor::AsyncLogUseDefaultPath(nullptr);
  QorLogSetHandler(nullptr, nullptr);
  rmdir(dir.c_str());
}

}  // namespace
