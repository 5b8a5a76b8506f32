// Asynchronous file and log internals: the log line framing against the
// printf format it replaces, and every allocation failure of a creation
// (fault-injection builds), which must leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "asyncfile/asyncfile_internal.h"
#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/cachebuffer.h"
#include "qor/thread.h"
#include "support/capture.h"
#include "support/procstat.h"

// The fault-injection hooks exist only in builds made with
// QOR_FAULT_INJECTION (a definition this test does not see): declared weak,
// they are null otherwise and the tests that need them skip.
namespace qor {
__attribute__((weak)) void FaultInjectFailAt(long n);
__attribute__((weak)) long AllocCount();
}  // namespace qor

namespace {

bool HaveFaultInjection() { return &qor::FaultInjectFailAt != nullptr && &qor::AllocCount != nullptr; }

std::string Frame(const char *tag, time_t sec, long nsec, const std::string &msg) {
  char out[QOR_ASYNC_LOG_MAX_LINE + 2];
  memset(out, '#', sizeof(out));
  timespec ts;
  ts.tv_sec = sec;
  ts.tv_nsec = nsec;
  int n = qor::AsyncLogFrame(out, tag, ts, msg.data(), msg.size());
  EXPECT_EQ(out[n], '\0');
  EXPECT_EQ(static_cast<size_t>(n), strlen(out));
  return std::string(out, static_cast<size_t>(n));
}

std::string Reference(const char *tag, time_t sec, long nsec, const std::string &msg) {
  static char out[QOR_ASYNC_LOG_MAX_LINE + 2];
  snprintf(out, QOR_ASYNC_LOG_MAX_LINE + 1, "[%s][time:%lu:%03lu]%s", tag, static_cast<unsigned long>(sec),
           static_cast<unsigned long>(nsec / 1000000), msg.c_str());
  return out;
}

}  // namespace

TEST(AsyncLogFrame, MatchesTheDocumentedExamples) {
  EXPECT_EQ(Frame("T", 5, 999000, "x\n"), "[T][time:5:000]x\n");
  EXPECT_EQ(Frame("T", 12, 345600000, "x\n"), "[T][time:12:345]x\n");
  EXPECT_EQ(Frame("APP", 73, 4512000, "started\n"), "[APP][time:73:004]started\n");
  EXPECT_EQ(Frame("APP", 73, 4512000, "started\n").size(), 26u);
  EXPECT_EQ(Frame("", 0, 0, ""), "[][time:0:000]");
  EXPECT_EQ(Frame("T", 1, 999999999, "m"), "[T][time:1:999]m");
}

// The framing equals "[%s][time:%lu:%03lu]%s" cut to 4094 characters, for
// random tags, times and message lengths around the cut.
TEST(AsyncLogFrame, EqualsThePrintfFormatIncludingTheCut) {
  std::minstd_rand rng(42);
  for (int i = 0; i < 3000; i++) {
    const std::string tag(rng() % 3 == 0 ? 4000 + rng() % 200 : rng() % 20, static_cast<char>('A' + i % 26));
    const std::string msg(rng() % 2 == 0 ? 4050 + rng() % 60 : rng() % 200, static_cast<char>('a' + i % 26));
    const time_t sec = static_cast<time_t>(rng() % 2 == 0 ? rng() % 1000 : rng() & 0x7FFFFFFF);
    const long nsec = static_cast<long>(rng() % 1000000000);
    ASSERT_EQ(Frame(tag.c_str(), sec, nsec, msg), Reference(tag.c_str(), sec, nsec, msg))
        << tag.size() << " " << msg.size() << " " << sec << " " << nsec;
  }
}

// Every allocation of a creation, failed in turn: creation returns null and
// leaves no thread, descriptor or (under the leak checker) memory behind;
// once nothing fails, it succeeds.
TEST(AsyncFileFaults, EveryAllocationFailureOfACreationIsClean) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without fault injection";
  char dir[] = "/tmp/qor-afi-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  // The buffer and thread modules create their object sets first, so the
  // walk covers this module's own allocations (its set included, when this
  // test runs in a process of its own).
  QorCacheBufferDestroy(QorCacheBufferCreate(16, 0));
  QorThreadDestroy(QorThreadCreate("warm", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
  const int threads = qortest::ThreadCount();
  const int fds = qortest::OpenFdCount();
  bool succeeded = false;
  long n = 1;
  for (; n < 100 && !succeeded; n++) {
    SCOPED_TRACE(n);
    QorAsyncFile *f = nullptr;
    long made = 0;
    qortest::CaptureStdout([&] {
      qor::FaultInjectFailAt(n);
      f = QorAsyncFileCreate(path.c_str(), QOR_ASYNC_FILE_WRITE, 0644, 1024, nullptr, nullptr, nullptr);
      made = qor::AllocCount();
      qor::FaultInjectFailAt(0);
    });
    if (f != nullptr) {
      EXPECT_LT(made, n) << "succeeded although allocation " << n << " failed";
      EXPECT_EQ(QorAsyncFileWriteLoop(f, "ok", 2), 2);
      EXPECT_EQ(QorAsyncFileDestroy(f), 0);
      succeeded = true;
    }
    EXPECT_TRUE(qortest::WaitFor([&] { return qortest::ThreadCount() == threads; }, 2000));
    EXPECT_EQ(qortest::OpenFdCount(), fds);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(n, 6) << "record, buffer, buffer storage, thread and registrations were all failed in turn";
  unlink(path.c_str());
  rmdir(dir);
}

// The default log's creation fails: the call gives -22 with its ERROR line,
// and the next null-handle call tries again.
TEST(AsyncFileFaults, FailedDefaultLogIsTriedAgain) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without fault injection";
  const std::string def = QOR_ASYNC_LOG_DEFAULT_PATH;
  int lock = open("/tmp/qorasynclog.test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const std::string saved = def + ".saved." + std::to_string(getpid());
  struct stat st;
  const bool had = lstat(def.c_str(), &st) == 0;
  if (had) {
    ASSERT_EQ(rename(def.c_str(), saved.c_str()), 0);
  }
  qortest::CaptureStdout([] { QorAsyncLogDestroy(nullptr); });

  int r = 0;
  std::string out = qortest::CaptureStdout([&] {
    qor::FaultInjectFailAt(1);
    r = QorAsyncLog(nullptr, 1, 0, "D", "lost\n");
    qor::FaultInjectFailAt(0);
  });
  EXPECT_EQ(r, -22);
  EXPECT_NE(out.find("ret -22\n"), std::string::npos) << out;
  qortest::CaptureStdout([&] { r = QorAsyncLog(nullptr, 1, 0, nullptr, "kept\n"); });
  EXPECT_EQ(r, 5);
  qortest::CaptureStdout([] { EXPECT_EQ(QorAsyncLogDestroy(nullptr), 0); });
  int fd = open(def.c_str(), O_RDONLY);
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 5);
  close(fd);
  EXPECT_STREQ(buf, "kept\n");

  unlink(def.c_str());
  if (had) rename(saved.c_str(), def.c_str());
  close(lock);
}
