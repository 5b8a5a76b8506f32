// SPDX-License-Identifier: MIT
// Asynchronous logs through the public API: the level test, a format that
// fails midway, framed cuts, results and their ERROR lines, many loggers at
// once, and the default log (created on first use, left alone by a null
// destroy, drained at exit).  The line format shared with the diagnostic
// printer is one table in log_internal_test, run against both.
//
// Tests that touch the default log's fixed path hold an exclusive lock on a
// lock file (test cases may run as parallel processes) and put back
// whatever was at that path before; they use the default log only in
// children, each a process that starts without one.  (The default log in a
// private directory, its links and special files: asyncfile_internal_test.)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/log.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/files.h"
#include "support/procstat.h"

using qortest::Exists;
using qortest::ReadFile;

namespace {

using qortest::TempDir;

QorAsyncFile *CreateLog(const std::string &path) {
  QorAsyncFile *log = nullptr;
  qortest::CaptureStdout([&] { log = QorAsyncLogCreate(path.c_str()); });
  return log;
}

}  // namespace

// The level test comes before anything else: a dropped line is not even
// formatted (the bogus pointer would crash a formatter).
TEST(AsyncLog, LevelTestComesFirst) {
  TempDir dir;
  const std::string path = dir.File("level.log");
  QorAsyncFile *log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  struct Case {
    uint32_t level, minLevel;
    bool written;
  };
  std::string expect;
  for (const Case &c : {Case{3, 5, false}, Case{5, 5, true}, Case{0, 1, false}, Case{0xFFFFFFFFu, 0xFFFFFFFFu, true},
                        Case{0xFFFFFFFFu, 0xFFFFFFFEu, true}, Case{0x7FFFFFFFu, 0x80000000u, false}}) {
    SCOPED_TRACE(c.level);
    char msg[32];
    snprintf(msg, sizeof(msg), "%u/%u\n", c.level, c.minLevel);
    EXPECT_EQ(QorAsyncLog(log, c.level, c.minLevel, nullptr, "%s", msg), c.written ? static_cast<int>(strlen(msg)) : 0);
    if (c.written) expect += msg;
  }
  const char *bogus = reinterpret_cast<const char *>(static_cast<uintptr_t>(1));
  EXPECT_EQ(QorAsyncLog(log, 1, 2, "T", "%s", bogus), 0);
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);
  EXPECT_EQ(ReadFile(path), expect);
}

// A message the C library cannot format to its end (here a wide character
// the "C" locale cannot encode) is written as far as it was formatted, in
// its frame, like any other line; no ERROR line.
TEST(AsyncLog, FormattingFailureWritesTheTextFormattedSoFar) {
  char sofar[64] = {};
  ASSERT_LT(snprintf(sofar, sizeof(sofar), "abc %d %ls tail", 42, L"\u00e9"), 0) << "nothing fails to format here";
  const std::string prefix = sofar;  // what the C library formatted before it failed
  TempDir dir;
  const std::string path = dir.File("eilseq.log");
  QorAsyncFile *log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  int tagged = 0, bare = 0;
  const std::string out = qortest::CaptureStdout([&] {
    tagged = QorAsyncLog(log, 1, 0, "T", "abc %d %ls tail", 42, L"\u00e9");
    bare = QorAsyncLog(log, 1, 0, nullptr, "abc %d %ls tail", 42, L"\u00e9");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);
  const std::string text = ReadFile(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("(\\[T\\]\\[time:[0-9]+:[0-9]{3}\\])(.*)"))) << text;
  EXPECT_EQ(m[2].str(), prefix + prefix);
  EXPECT_EQ(tagged, static_cast<int>(m[1].length() + prefix.size()));
  EXPECT_EQ(bare, static_cast<int>(prefix.size()));
}

// A framed line is cut at 4094 characters with its frame (the bare cut:
// log_internal_test's table, shared with the printer).
TEST(AsyncLog, FramedLinesAreCutAt4094Characters) {
  TempDir dir;
  const std::string path = dir.File("long.log");
  QorAsyncFile *log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  const std::string big(5000, 'm');
  EXPECT_EQ(QorAsyncLog(log, 1, 0, "TAG", "%s", big.c_str()), 4094);
  const std::string hugeTag(4100, 't');
  EXPECT_EQ(QorAsyncLog(log, 1, 0, hugeTag.c_str(), "lost"), 4094) << "the frame is cut too";
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);
  const std::string text = ReadFile(path);
  ASSERT_EQ(text.size(), 2u * 4094);
  const std::string framed = text.substr(0, 4094);
  EXPECT_TRUE(std::regex_match(framed.substr(0, 40), std::regex("\\[TAG\\]\\[time:[0-9]+:[0-9]{3}\\]m+")));
  EXPECT_EQ(framed.find_first_not_of('m', framed.find(']', 5) + 1), std::string::npos);
  EXPECT_EQ(text.substr(4094), "[" + hugeTag.substr(0, 4093));
}

namespace {

// The C library's vsnprintf, counted on the thread that sets tCount: every
// result it gave there is kept, so a test sees how much text a call had the
// C library make (a field of INT_MAX characters, say, for a line that keeps
// 4094 of them).
thread_local std::vector<int> *tCount = nullptr;

}  // namespace

extern "C" int vsnprintf(char *out, size_t size, const char *format, va_list ap) noexcept {
  using Fn = int (*)(char *, size_t, const char *, va_list);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vsnprintf"));
  const int n = next(out, size, format, ap);
  if (tCount != nullptr) tCount->push_back(n);
  return n;
}

namespace {

// Read at run time, so that the compiler does not refuse the calls that use them.
volatile int gIntMax = INT_MAX;
volatile int gIntMin = INT_MIN;
const char *volatile gWidthDigits = "x%2147483647dy";
const char *volatile gWidthBeyondInt = "x%2147483648dy";

// A line formatted as vsnprintf into a 4095-byte buffer does, cut at 4094.
std::string CutLine(const char *format, ...) {
  char buf[4095] = {};
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// A field width or precision far beyond the line (INT_MAX from '*', digits
// in the format) gives the same line as any field that also reaches the
// cut, and the C library is never asked for more than a line's worth of
// text: the call does not format two gigabytes to keep 4094 characters.
// Each case beside a format of 5000 that the C library formats the same.
TEST(AsyncLog, HugeFieldWidthsGiveTheCutLineWithoutFormattingIt) {
  TempDir dir;
  const std::string path = dir.File("huge.log");
  QorAsyncFile *log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  int anchor = 0;
  const int max = gIntMax, min = gIntMin;
  struct Case {
    const char *what;
    std::function<int()> huge;
    std::string expect;
  };
  const Case cases[] = {
      {"'*' width", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%*dy", max, 5); }, CutLine("x%*dy", 5000, 5)},
      {"'*' width, left", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%*dy", min, 5); },
       CutLine("x%*dy", -5000, 5)},
      {"'*' width, zeros", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%0*dy", max, -5); },
       CutLine("x%0*dy", 5000, -5)},
      {"'*' precision", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%.*uy", max, 5u); },
       CutLine("x%.*uy", 5000, 5u)},
      {"'*' string width", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%-*sy", max, "abc"); },
       CutLine("x%-*sy", 5000, "abc")},
      {"'*' string precision", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%.*sy", max, "abc"); }, "xabcy"},
      {"width digits", [&] { return QorAsyncLog(log, 1, 0, nullptr, gWidthDigits, 5); },
       CutLine("x%5000dy", 5)},
      {"width beyond an int", [&] { return QorAsyncLog(log, 1, 0, nullptr, gWidthBeyondInt, 5); },
       CutLine(gWidthBeyondInt, 5)},
      {"pointer", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%*py", max, static_cast<void *>(&anchor)); },
       CutLine("x%*py", 5000, static_cast<void *>(&anchor))},
      {"floating point", [&] { return QorAsyncLog(log, 1, 0, nullptr, "x%.*fy", max, 1.5); },
       CutLine("x%.*fy", 5000, 1.5)},
      {"'#' flag, then a wide field", [&] { return QorAsyncLog(log, 1, 0, nullptr, "%#x %*d", 255u, max, 5); },
       CutLine("%#x %*d", 255u, 5000, 5)},
  };
  std::string want;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> made;
    tCount = &made;
    const int r = c.huge();
    tCount = nullptr;
    EXPECT_EQ(r, static_cast<int>(c.expect.size()));
    for (int n : made) {
      EXPECT_TRUE(n >= 0 && n <= 65536) << "the C library made " << n << " characters (-1: more than INT_MAX)";
    }
    want += c.expect;
  }
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);
  EXPECT_TRUE(ReadFile(path) == want) << "not the lines the C library gives";
}

// Every failure after the level test returns its error and prints the one
// "ret" ERROR line; framing is never attempted on a missing log.
TEST(AsyncLog, FailuresReturnTheErrorAndPrintTheRetLine) {
  TempDir dir;
  QorAsyncFile *destroyed = CreateLog(dir.File("gone.log"));
  ASSERT_NE(destroyed, nullptr);
  QorAsyncFile *unopened = CreateLog(dir.File("missing/dir.log"));
  ASSERT_NE(unopened, nullptr) << "a failed open still yields a handle";
  QorAsyncFile *reader = nullptr;
  qortest::CaptureStdout([&] {
    reader = QorAsyncFileCreate(dir.File("reader").c_str(), QOR_ASYNC_FILE_READ, 0644, 0, nullptr, nullptr, nullptr);
  });
  ASSERT_NE(reader, nullptr);
  // Destroyed last, so that none of the others takes its address.
  ASSERT_EQ(QorAsyncLogDestroy(destroyed), 0);
  int stackVar = 0;
  QorAsyncFile *unknown = reinterpret_cast<QorAsyncFile *>(&stackVar);

  struct Case {
    const char *what;
    QorAsyncFile *log;
    const char *tag;
    const char *format;
    int expect;
  };
  for (const Case &c : {Case{"destroyed", destroyed, "T", "x\n", -22}, Case{"destroyed, no tag", destroyed, nullptr, "x\n", -22},
                        Case{"unknown", unknown, "T", "x\n", -22}, Case{"failed open", unopened, "T", "x\n", -22},
                        Case{"read mode", reader, "T", "x\n", -5}, Case{"null format", unopened, "T", nullptr, -22}}) {
    SCOPED_TRACE(c.what);
    int r = 0;
    const std::string out = qortest::CaptureStdout([&] { r = QorAsyncLog(c.log, 1, 0, c.tag, c.format); });
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(qortest::MaskSourceLines(out), qortest::PrintedError("QorAsyncLog", "ret " + std::to_string(c.expect)));
  }
  EXPECT_EQ(QorAsyncLogDestroy(unopened), 0);
  EXPECT_EQ(QorAsyncFileDestroy(reader), 0);
  EXPECT_EQ(QorAsyncLogDestroy(destroyed), -22);
  EXPECT_EQ(QorAsyncLogCreate(nullptr), nullptr);
  EXPECT_EQ(QorAsyncLogCreate(""), nullptr);
}

// A log appends (never truncates), creates its file with 0666 less the
// umask (data, never executable), and buffers 1 MiB.
TEST(AsyncLog, CreateAppendsWithAOneMegabyteBuffer) {
  TempDir dir;
  const std::string path = dir.File("append.log");
  QorAsyncFile *log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(QorAsyncLog(log, 1, 0, nullptr, "first\n"), 6);
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);

  log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  const std::string big(1048576 + 4096, 'b');
  EXPECT_EQ(QorAsyncFileWrite(log, big.data(), static_cast<int>(big.size())), 1048576);
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);
  EXPECT_TRUE(ReadFile(path) == "first\n" + big.substr(0, 1048576));
}

// Eight threads logging to one log: every line arrives whole (they all fit
// in the buffer), and the results add up to the file's size.
TEST(AsyncLog, EightLoggersLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("many.log");
  QorAsyncFile *log = CreateLog(path);
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 800;
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        int r = QorAsyncLog(log, 2, 1, "W", "thread %d line %04d\n", t, i);
        if (r > 0) total += r;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);
  const std::string text = ReadFile(path);
  EXPECT_EQ(static_cast<long>(text.size()), total.load());
  std::vector<int> next(kThreads, 0);
  const std::regex line("\\[W\\]\\[time:[0-9]+:[0-9]{3}\\]thread ([0-9]) line ([0-9]{4})");
  int n = 0;
  for (const std::string &l : qortest::Lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++);
    n++;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

// ---------------------------------------------------------------------------
// The default log

namespace {

const std::string kDefault = QOR_ASYNC_LOG_DEFAULT_PATH;

class DefaultLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(aside_.ok()); }

  qortest::DefaultLogAside aside_;
};

}  // namespace

// The first null-handle call that passes the level test creates the
// default log and later ones use the same file; a null destroy destroys
// nothing; at exit every line is in the file; the next process appends.
// Each process is a child, since this program cannot reach its own default
// log.
TEST_F(DefaultLog, CreatedOnFirstUseKeptByANullDestroyAndDrainedAtExit) {
  const qortest::ChildRun first = qortest::RunInChild([] {
    if (QorAsyncLogDestroy(nullptr) != -22) return 2;  // none yet
    if (QorAsyncLog(nullptr, 1, 2, "D", "dropped\n") != 0) return 3;
    if (Exists(kDefault)) return 4;  // a dropped line does not create the default log
    if (QorAsyncLog(nullptr, 1, 0, nullptr, "one\n") != 4) return 5;
    if (QorAsyncLog(nullptr, 1, 0, nullptr, "two\n") != 4) return 6;
    if (QorAsyncLogDestroy(nullptr) != -22) return 7;  // the default log stays
    if (QorAsyncLog(nullptr, 1, 0, nullptr, "three\n") != 6) return 8;
    exit(0);
  });
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, "Open Async File (" + kDefault + ")!\n") << "one default log";
  EXPECT_EQ(ReadFile(kDefault), "one\ntwo\nthree\n") << "drained at exit";

  const qortest::ChildRun second = qortest::RunInChild([] {
    if (QorAsyncLog(nullptr, 1, 0, nullptr, "four\n") != 5) return 2;
    exit(0);
  });
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(ReadFile(kDefault), "one\ntwo\nthree\nfour\n") << "appended, not truncated";
}

namespace {

// Inside the creation of a default log, the raw open line reaches the
// handler below while the creation is under way.  The first time, in the
// process that installed it, the handler lets gForker fork and waits until
// it has; every other line is dropped.
std::atomic<int> gStage{0};  // 0 before the creation, 1 inside it, 2 forked
std::atomic<pid_t> gCreatorPid{0};

void ForkInsideCreation(const QorLogRecord *record, void *) {
  if (record->level != QOR_LOG_LEVEL_RAW || strstr(record->text, "Open Async File (") == nullptr) return;
  if (getpid() != gCreatorPid.load()) return;
  int expected = 0;
  if (!gStage.compare_exchange_strong(expected, 1)) return;
  while (gStage.load() != 2) usleep(1000);
}

}  // namespace

// A thread forks while another is inside the process's first creation of
// the default log.  The child has only the forking thread, not the creator:
// its first null-handle call must make a default log of its own instead of
// waiting for ever for a creation that nobody in it will finish.  An alarm
// ends a child that waits.  Where a child of a process with threads cannot
// start one (qemu-user, ThreadSanitizer) its creation fails with -22, which
// also shows that it did not wait.
TEST_F(DefaultLog, AChildForkedDuringTheFirstCreationMakesItsOwn) {
  enum { kLogged = 0, kNoThreadInChild = 5, kAlarm = 6, kOther = 7, kCannotTell = 20 };
  const qortest::ChildRun run = qortest::RunInChild([]() -> int {
    {
      // A sanitizer may end the child of a process with threads as soon as
      // it starts one: then nothing here can be told.
      std::atomic<bool> done{false};
      std::thread other([&] {
        while (!done.load()) usleep(1000);
      });
      const pid_t probe = fork();
      if (probe == 0) {
        std::thread([] {}).join();
        _exit(0);
      }
      int status = -1;
      if (probe > 0) waitpid(probe, &status, 0);
      done = true;
      other.join();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(kCannotTell);
    }
    gCreatorPid = getpid();
    QorLogSetHandler(ForkInsideCreation, nullptr);
    pid_t child = -1;
    std::thread forker([&] {
      while (gStage.load() != 1) usleep(1000);
      child = fork();
      if (child == 0) {
        alarm(10);
        const int r = QorAsyncLog(nullptr, 1, 0, nullptr, "child\n");
        if (r == -EINVAL) _exit(kNoThreadInChild);
        // Ends with _exit once the line is in the file: this thread's child
        // lacks the main thread, whose stack holds the test's objects (a
        // leak checker at exit() would count them).
        auto inFile = [] { return ReadFile(kDefault).find("child\n") != std::string::npos; };
        const bool written = r == 6 && qortest::WaitFor(inFile, 10000);
        _exit(written ? kLogged : kOther);
      }
      gStage = 2;
    });
    const int r = QorAsyncLog(nullptr, 1, 0, nullptr, "parent\n");
    forker.join();
    QorLogSetHandler(nullptr, nullptr);
    if (r != 7 || child < 0) exit(kOther + 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) exit(kOther + 2);
    if (WIFSIGNALED(status)) exit(WTERMSIG(status) == SIGALRM ? kAlarm : kOther + 3);
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : kOther + 4);
  });
  ASSERT_EQ(run.signal, 0);
  if (run.status == kCannotTell) GTEST_SKIP() << "a child of a process with threads cannot start one here";
  ASSERT_NE(run.status, kAlarm) << "the child waited for the parent's creation";
  ASSERT_TRUE(run.status == kLogged || run.status == kNoThreadInChild) << run.status << "\n" << run.out;
  const std::string text = ReadFile(kDefault);
  EXPECT_EQ(qortest::Count(text, "parent\n"), 1) << text;
  EXPECT_EQ(qortest::Count(text, "child\n"), run.status == kLogged ? 1 : 0) << text;
}

// The usual way to throw a default log away: a link at its path to
// /dev/null, made by root or by the user the process runs as.  Lines are
// taken (and vanish) like lines to a file, with no failure line, and the
// exit drain does not wait on the device.  Run as root, and as an
// unprivileged user through root's link and through a link of its own
// (when the test runs as root); otherwise through the user's own link.
TEST_F(DefaultLog, ALinkToDevNullDiscardsTheLines) {
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  struct Case {
    const char *what;
    bool whenRoot;       // the case for a test run as root, else for one run as another user
    bool linkOfTheUser;  // else root's
    bool dropToNobody;
  };
  if (!root) printf("only the user's own link: needs root to try root's link and to drop privileges\n");
  for (const Case &c : {Case{"root's link, as root", true, false, false},
                        Case{"root's link, as an unprivileged user", true, false, true},
                        Case{"the user's own link, as that user", true, true, true},
                        Case{"the user's own link", false, true, false}}) {
    if (c.whenRoot != root) continue;
    SCOPED_TRACE(c.what);
    unlink(kDefault.c_str());
    ASSERT_EQ(symlink("/dev/null", kDefault.c_str()), 0) << strerror(errno);
    if (root && c.linkOfTheUser) {
      ASSERT_EQ(lchown(kDefault.c_str(), nobody, nobody), 0) << strerror(errno);
    }
    const qortest::ChildRun run = qortest::RunInChild([&] {
      alarm(20);
      if (c.dropToNobody && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 90;
      for (int i = 0; i < 100; i++) {
        const int r = QorAsyncLog(nullptr, 1, 0, "D", "discarded %d\n", i);
        if (r <= 0) return 2;
      }
      exit(0);
    });
    EXPECT_EQ(run.signal, 0) << "SIGALRM (14): a line or the exit drain waited on the device";
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "Open Async File (" + kDefault + ")!\n") << "no failed open, no ret line";
    struct stat st;
    ASSERT_EQ(lstat(kDefault.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left alone";
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is left alone";
  }
}
