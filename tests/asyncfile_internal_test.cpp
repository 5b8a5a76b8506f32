// SPDX-License-Identifier: MIT
// Asynchronous file and log internals: the log line framing against the
// printf format it replaces, every allocation failure of a creation
// (fault-injection builds), which must leave nothing behind, destroy's
// bounds and hand-offs through the module's test hooks, and the default log
// in a private directory: drained at exit, never hanging on or following
// what another user placed at its path.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asyncfile/asyncfile_internal.h"
#include "core/alloc.h"
#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/cachebuffer.h"
#include "qor/thread.h"
#include "support/build.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/files.h"
#include "support/procstat.h"

using qortest::Exists;
using qortest::HaveFaultInjection;

namespace {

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

// ---------------------------------------------------------------------------
// The fast message formatter: wherever it does not give up, its text is
// vsnprintf's, byte for byte (cut at 4094 characters).

namespace {

struct FormatResult {
  int fast;          // -1 when the fast path gave up
  std::string mine;  // its text
  std::string libc;  // vsnprintf's text, cut as the log cuts it
};

FormatResult BothFormats(const char *format, ...) {
  FormatResult r;
  char a[QOR_ASYNC_LOG_MAX_LINE + 2];
  char b[QOR_ASYNC_LOG_MAX_LINE + 2] = {};
  va_list ap, copy;
  va_start(ap, format);
  va_copy(copy, ap);
  r.fast = qor::AsyncLogFormatFast(a, format, ap);
  int n = vsnprintf(b, QOR_ASYNC_LOG_MAX_LINE + 1, format, copy);
  va_end(copy);
  va_end(ap);
  if (r.fast >= 0) r.mine.assign(a, static_cast<size_t>(r.fast));
  // All the bytes, a NUL from %c included; where the C library failed
  // part-way, the text it made before (what a log keeps then).
  if (n >= 0) r.libc.assign(b, static_cast<size_t>(n < QOR_ASYNC_LOG_MAX_LINE ? n : QOR_ASYNC_LOG_MAX_LINE));
  if (n < 0) r.libc.assign(b, strnlen(b, QOR_ASYNC_LOG_MAX_LINE));
  return r;
}

// One conversion with random flags, width, precision and length, inside
// random literal text; the value's C type follows the length modifier.
struct Spec {
  std::string format;
  bool starWidth = false, starPrec = false;
  int width = 0, prec = 0;
  std::string length;
  char conv = 'd';
};

Spec RandomSpec(std::minstd_rand &rng) {
  static const char *kFlags[] = {"", "", "-", "+", " ", "0", "-0", "+0", " -", "#", "+ ", "0-+"};
  static const char *kLengths[] = {"", "", "", "hh", "h", "l", "ll", "z", "j", "t", "L"};
  static const char kConvs[] = "diuxXoucsss%pfeEgGaAmn";
  Spec s;
  s.conv = kConvs[rng() % (sizeof(kConvs) - 1)];
  s.length = (s.conv == 'c' || s.conv == 's') && rng() % 4 != 0 ? "" : kLengths[rng() % 11];
  std::string f = "pre " + std::string(rng() % 3, 'x') + "%" + kFlags[rng() % 12];
  switch (rng() % 4) {
    case 0: break;
    case 1: f += std::to_string(rng() % 30); break;
    case 2:
      s.starWidth = true;
      s.width = static_cast<int>(rng() % 41) - 20;
      f += "*";
      break;
    default: f += std::to_string(4000 + rng() % 200); break;
  }
  switch (rng() % 5) {
    case 0:
    case 1: break;
    case 2: f += "." + std::to_string(rng() % 25); break;
    case 3: f += "."; break;
    default:
      s.starPrec = true;
      s.prec = static_cast<int>(rng() % 31) - 10;
      f += ".*";
      break;
  }
  f += s.length;
  f += s.conv;
  f += rng() % 2 ? " post" : "";
  s.format = f;
  return s;
}

unsigned long long RandomBits(std::minstd_rand &rng) {
  static const unsigned long long kEdges[] = {0,          1,          9,          10,         0x7F,      0x80,
                                              0xFF,       0x7FFF,     0x8000,     0xFFFF,     0x7FFFFFFF, 0x80000000,
                                              0xFFFFFFFF, 0x100000000, ~0ULL >> 1, 1ULL << 63, ~0ULL};
  switch (rng() % 3) {
    case 0: return kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
    case 1: return rng() % 100000;
    default: return (static_cast<unsigned long long>(rng()) << 33) ^ (static_cast<unsigned long long>(rng()) << 2) ^ rng();
  }
}

template <typename T>
FormatResult WithStars(const Spec &s, T v) {
  const char *f = s.format.c_str();
  if (s.starWidth && s.starPrec) return BothFormats(f, s.width, s.prec, v);
  if (s.starWidth) return BothFormats(f, s.width, v);
  if (s.starPrec) return BothFormats(f, s.prec, v);
  return BothFormats(f, v);
}

FormatResult RunSpec(const Spec &s, unsigned long long bits, const char *text) {
  if (s.conv == 's') return WithStars(s, text);
  if (s.conv == 'p') return WithStars(s, reinterpret_cast<void *>(static_cast<uintptr_t>(bits)));
  if (strchr("feEgGaA", s.conv) != nullptr) return WithStars(s, static_cast<double>(bits % 100000) / 7.0);
  if (s.conv == 'n' || s.conv == '%' || s.conv == 'm') return WithStars(s, 0);  // %n is never reached: both refuse or ignore
  const std::string &l = s.length;
  if (l == "l") return WithStars(s, static_cast<long>(bits));
  if (l == "ll" || l == "L") return WithStars(s, static_cast<long long>(bits));
  if (l == "z") return WithStars(s, static_cast<size_t>(bits));
  if (l == "j") return WithStars(s, static_cast<intmax_t>(bits));
  if (l == "t") return WithStars(s, static_cast<ptrdiff_t>(bits));
  return WithStars(s, static_cast<int>(bits));
}

}  // namespace

TEST(AsyncLogFormat, FastPathEqualsVsnprintf) {
  std::minstd_rand rng(2024);
  const std::string longText(5000, 'L');
  int fast = 0, total = 0;
  for (int i = 0; i < 60000; i++) {
    Spec s = RandomSpec(rng);
    if (s.conv == 'n') continue;  // never handed to vsnprintf here
    const unsigned long long bits = RandomBits(rng);
    std::string text = rng() % 10 == 0 ? longText : std::string(rng() % 12, static_cast<char>('a' + rng() % 26));
    FormatResult r = RunSpec(s, bits, text.c_str());
    total++;
    if (r.fast < 0) continue;
    fast++;
    ASSERT_EQ(r.mine, r.libc) << "format \"" << s.format << "\" bits " << bits << " width " << s.width << " prec "
                              << s.prec;
  }
  EXPECT_GT(fast, total / 5) << "the fast path should serve many of these";
  EXPECT_LT(fast, total) << "and give up on some";
}

TEST(AsyncLogFormat, CommonLinesAndWhatIsLeftToTheCLibrary) {
  FormatResult r = BothFormats("burst line %05d: sensor=%s value=%d state=%s %%\n", 42, "temp-07", -294, "ok");
  EXPECT_EQ(r.fast, static_cast<int>(r.libc.size()));
  EXPECT_EQ(r.mine, r.libc);
  r = BothFormats("%lu %llx %-8s| %c %zu %hhd %+.3i", 4000000000UL, 0xABCDEFULL, "ab", 'q', static_cast<size_t>(7), 300, 5);
  EXPECT_EQ(r.mine, r.libc);
  const std::string big(5000, 'b');
  r = BothFormats("%s tail", big.c_str());
  EXPECT_EQ(r.fast, 4094) << "cut like the log cuts";
  EXPECT_EQ(r.mine, r.libc);
  // Made by the C library one directive at a time, its argument read here:
  // floating point, pointers, '#', null strings, %m, wide characters; and
  // fields wider than the line are made here.  The text is vsnprintf's.
  int anchor = 0;
  errno = ENOENT;
  for (const FormatResult &one :
       {BothFormats("<%f>", 1.5), BothFormats("<%p>", static_cast<void *>(&anchor)), BothFormats("<%#x>", 255),
        BothFormats("<%s>", static_cast<const char *>(nullptr)),
        BothFormats("<%.3s>", static_cast<const char *>(nullptr)),
        BothFormats("<%m>"), BothFormats("<%ls>", L"w"), BothFormats("<%9999d>", 1), BothFormats("<%*d>", -9999, 1),
        BothFormats("<%-+12.4Le|%#o>", 2.5L, 8u), BothFormats("<%05c|% u>", 'q', 7u)}) {
    EXPECT_GE(one.fast, 0);
    EXPECT_EQ(one.mine, one.libc);
  }
  // Left to vsnprintf with the whole format: positional arguments, and what
  // this formatter does not know.
  EXPECT_EQ(BothFormats("%1$d", 3).fast, -1);
  EXPECT_EQ(BothFormats("%Ld", 3LL).fast, -1);
  EXPECT_EQ(BothFormats("%'d", 3).fast, -1);
}

// Every allocation of a creation, failed in turn: creation returns null and
// leaves no thread, descriptor or (under the leak checker) memory behind;
// once nothing fails, it succeeds.
TEST(AsyncFileFaults, EveryAllocationFailureOfACreationIsClean) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
  qortest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File("f");
  // The buffer and thread modules create their object sets first, so the
  // walk covers this module's own allocations (its set included, when this
  // test runs in a process of its own).
  QorCacheBufferDestroy(QorCacheBufferCreate(16, 0));
  QorThreadDestroy(QorThreadCreate("warm", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const int threads = qortest::BaseThreadCount();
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
    EXPECT_TRUE(qortest::ThreadsBecome(threads));
    EXPECT_EQ(qortest::OpenFdCount(), fds);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(n, 6) << "record, buffer, buffer storage, thread and registrations were all failed in turn";
}

// The default log's creation fails: the call gives -22 with its ERROR line,
// and the next null-handle call tries again.
TEST(AsyncFileFaults, FailedDefaultLogIsTriedAgain) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
  qortest::DefaultLogAside aside;
  ASSERT_TRUE(aside.ok());
  const std::string def = QOR_ASYNC_LOG_DEFAULT_PATH;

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
  qortest::CaptureStdout([&] { r = qor::AsyncLogDestroyDefault(); });
  EXPECT_EQ(r, 0);
  int fd = open(def.c_str(), O_RDONLY);
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 5);
  close(fd);
  EXPECT_STREQ(buf, "kept\n");
}

// ---------------------------------------------------------------------------
// Destroy: bounded on a target that stops, and the writer hand-off

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  std::minstd_rand rng(7);
  for (auto &c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

QorAsyncFile *CreateQuietly(const std::string &path, unsigned flags) {
  QorAsyncFile *f = nullptr;
  qortest::CaptureStdout([&] { f = QorAsyncFileCreate(path.c_str(), flags, 0644, 1024, nullptr, nullptr, nullptr); });
  return f;
}

// Everything a non-blocking reader can take now.
void Slurp(int fd, std::string &got) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Destroy waits while bytes move, however slowly, and gives up once nothing
// has moved for the stall limit: the lost-bytes line then counts what never
// reached the target.  A FIFO whose reader reads slowly, or not at all,
// with a short limit.
TEST(AsyncFileDestroy, WaitsWhileBytesMoveAndGivesUpWhenTheyStop) {
  const uint64_t limitUs = 1000000;
  const uint64_t saved = qor::AsyncFileSetStallLimitUs(limitUs);
  qortest::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int pipeSize = fcntl(rd, F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  // Beyond the pipe, 96 KiB wait in the buffer: at the slow reader's pace
  // they move for about 2.4 s, more than twice the limit.
  const std::string data = Pattern(static_cast<size_t>(pipeSize) + 96 * 1024);
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "slow reader" : "reader stopped");
    QorAsyncFile *f = CreateQuietly(fifo, QOR_ASYNC_FILE_WRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    std::atomic<bool> done{false};
    int rc = -1;
    std::string got;
    bool returned = true;
    qortest::StdoutCapture cap;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread destroyer([&] {
      rc = QorAsyncFileDestroy(f);
      done = true;
    });
    if (reading) {
      // 4 KiB every 100 ms: the worker's writes never pause for the limit.
      while (!done.load() && qortest::MsSince(t0) < 60000) {
        char buf[4096];
        const ssize_t n = read(rd, buf, sizeof(buf));
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        usleep(100000);
      }
    } else {
      returned = qortest::WaitFor([&] { return done.load(); }, static_cast<int>(limitUs / 1000) + 10000);
      while (!done.load()) {  // let a destroy that waits for ever finish
        Slurp(rd, got);
        usleep(1000);
      }
    }
    destroyer.join();
    const std::string out = cap.Stop();
    Slurp(rd, got);
    EXPECT_TRUE(returned) << "destroy waited on a target that never moves";
    EXPECT_EQ(rc, 0);
    if (reading) {
      EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
      EXPECT_EQ(out.find("bytes lost"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(got == data.substr(0, static_cast<size_t>(pipeSize))) << got.size() << " bytes: what the pipe held";
      const std::string lost = "Write (" + fifo + ") Failed errno " + std::to_string(EAGAIN) + ", " +
                               std::to_string(data.size() - static_cast<size_t>(pipeSize)) + " bytes lost!\n";
      EXPECT_NE(out.find(lost), std::string::npos) << out;
      EXPECT_EQ(qortest::Count(out, "[ERROR]"), 1) << out;
    }
  }
  close(rd);
  qor::AsyncFileSetStallLimitUs(saved);
}

namespace {

// The storage stall: the next write() to the file with inode gStallIno
// sleeps gStallUs first, as a write to a stalled SD card blocks.  Every
// other write of the process goes straight through.
std::atomic<ino_t> gStallIno{0};
std::atomic<long> gStallUs{0};

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  using Fn = ssize_t (*)(int, const void *, size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "write"));
  struct stat st;
  if (gStallIno.load() != 0 && fstat(fd, &st) == 0 && st.st_ino == gStallIno.load()) {
    const long us = gStallUs.exchange(0);
    if (us > 0) usleep(static_cast<useconds_t>(us));
  }
  return real(fd, buf, n);
}

// A write to a regular file that blocks for far longer than the stall
// limit (a storage stall) is waited for: the bytes reach the file, none is
// reported lost.  The give-up is for special files only.
TEST(AsyncFileDestroy, WaitsForARegularFileWhoseWriteStalls) {
  const uint64_t saved = qor::AsyncFileSetStallLimitUs(200000);
  qortest::TempDir dir;
  const std::string path = dir.File("stalled");
  QorAsyncFile *f = CreateQuietly(path, QOR_ASYNC_FILE_WRITE);
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  gStallUs = 1500000;  // 7.5 times the limit
  gStallIno = st.st_ino;
  const std::string data = Pattern(200000);
  ASSERT_EQ(QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  int rc = -1;
  const std::string out = qortest::CaptureStdout([&] { rc = QorAsyncFileDestroy(f); });
  gStallIno = 0;
  qor::AsyncFileSetStallLimitUs(saved);
  EXPECT_EQ(gStallUs.load(), 0) << "the worker never wrote";
  EXPECT_EQ(rc, 0);
  const std::string got = qortest::ReadFile(path);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(out.find("bytes lost"), std::string::npos) << out;
}

namespace {
std::atomic<int> gPaused{0};
std::atomic<int> gResume{0};
void PauseWriter(QorAsyncFile *) {
  gPaused = 1;
  while (gResume.load() == 0) usleep(1000);
}
}  // namespace

// A writer that passed its closing test before destroy set the closing bit
// finishes its put before destroy drains and stops the worker: its bytes
// reach the target.  The hook holds the writer between its test and its
// put for five times the stall limit, while nothing moves: destroy must
// neither go on nor give up meanwhile.  A regular file, and a FIFO whose
// reader takes everything (a target that may be given up).
TEST(AsyncFileDestroy, WaitsForAWriterBetweenItsClosingTestAndItsPut) {
  const uint64_t limitUs = 200000;
  const uint64_t saved = qor::AsyncFileSetStallLimitUs(limitUs);
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "regular file");
    qortest::TempDir dir;
    const std::string path = dir.File("handoff");
    int rd = -1;
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(rd, 0);
    }
    QorAsyncFile *f = CreateQuietly(path, QOR_ASYNC_FILE_WRITE);
    ASSERT_NE(f, nullptr);
    gPaused = 0;
    gResume = 0;
    qor::AsyncFileSetWriterPause(PauseWriter);
    int wrote = 0;
    std::thread writer([&] { wrote = QorAsyncFileWrite(f, "handed over", 11); });
    ASSERT_TRUE(qortest::WaitFor([] { return gPaused.load() != 0; }, 10000));
    qor::AsyncFileSetWriterPause(nullptr);  // that writer only

    std::atomic<bool> destroyed{false};
    int rc = -1;
    std::string out;
    std::thread destroyer([&] {
      out = qortest::CaptureStdout([&] { rc = QorAsyncFileDestroy(f); });
      destroyed = true;
    });
    // An empty write gives -22 once the closing bit is set.  The writer
    // holds a reference, so the handle stays known meanwhile.
    EXPECT_TRUE(qortest::WaitFor([&] { return QorAsyncFileWrite(f, nullptr, 0) == -EINVAL; }, 10000));
    usleep(static_cast<useconds_t>(5 * limitUs));
    EXPECT_FALSE(destroyed.load()) << "destroy went on while a writer was inside";
    gResume = 1;
    writer.join();
    std::string got;
    while (fifo && !destroyed.load()) {
      Slurp(rd, got);
      usleep(1000);
    }
    destroyer.join();
    EXPECT_EQ(wrote, 11);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    if (fifo) {
      Slurp(rd, got);
      close(rd);
    } else {
      got = qortest::ReadFile(path);
    }
    EXPECT_EQ(got, "handed over");
    EXPECT_EQ(out.find("bytes lost"), std::string::npos) << out;
  }
  qor::AsyncFileSetStallLimitUs(saved);
}

namespace {
std::string gArmPath;
std::atomic<long> gArmWaitFor{0};
void WaitUntilWritten(QorAsyncFile *) {
  qortest::WaitFor(
      [] {
        struct stat st;
        return stat(gArmPath.c_str(), &st) == 0 && st.st_size >= gArmWaitFor.load();
      },
      20000);
}
struct LateNotes {
  std::mutex mu;
  std::vector<std::string> chunks;
  static int Take(QorAsyncFile *, void *ctx, const void *chunk, int length) {
    LateNotes *n = static_cast<LateNotes *>(ctx);
    std::lock_guard<std::mutex> l(n->mu);
    n->chunks.emplace_back(static_cast<const char *>(chunk), static_cast<size_t>(length));
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return chunks.size();
  }
};
}  // namespace

// A write whose put came up short arms the write notification after the
// put; meanwhile the worker may have written everything and gone idle.
// The notification still comes, once, with the last chunk written.  The
// hook holds the writer, between its put and the arming, until the file
// holds every byte it put.
TEST(AsyncFileNotify, ArmedAfterTheWorkerEmptiedTheBufferStillComes) {
  qortest::TempDir dir;
  gArmPath = dir.File("late");
  LateNotes notes;
  QorAsyncFile *f = nullptr;
  qortest::CaptureStdout([&] {
    f = QorAsyncFileCreate(gArmPath.c_str(), QOR_ASYNC_FILE_WRITE, 0644, 1024, &notes, LateNotes::Take, nullptr);
  });
  ASSERT_NE(f, nullptr);
  const int buffer = 256 * 1024;  // blockSize 1024
  const std::string data = Pattern(static_cast<size_t>(buffer) + 100);
  gArmWaitFor = buffer;
  qor::AsyncFileSetArmPause(WaitUntilWritten);
  const int took = QorAsyncFileWrite(f, data.data(), static_cast<int>(data.size()));
  qor::AsyncFileSetArmPause(nullptr);
  EXPECT_EQ(took, buffer);
  EXPECT_EQ(static_cast<long>(qortest::ReadFile(gArmPath).size()), static_cast<long>(buffer));
  EXPECT_TRUE(qortest::WaitFor([&] { return notes.Count() >= 1; }, 10000)) << "the notification never came";
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  ASSERT_EQ(notes.Count(), 1u);
  const std::string &chunk = notes.chunks[0];
  ASSERT_FALSE(chunk.empty());
  EXPECT_TRUE(chunk == data.substr(static_cast<size_t>(buffer) - chunk.size(), chunk.size())) << "the last chunk";
}

// Without a test's limit a destroy gives a target that is not a regular
// file five seconds without progress: a FIFO whose reader pauses for 2 s
// before it takes everything loses nothing.
TEST(AsyncFileDestroy, GivesATargetFiveSecondsWithoutProgress) {
  qortest::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int pipeSize = fcntl(rd, F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  QorAsyncFile *f = CreateQuietly(fifo, QOR_ASYNC_FILE_WRITE);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(static_cast<size_t>(pipeSize) + 16 * 1024);
  ASSERT_EQ(QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  // The pipe is full: nothing moves until the reader comes.
  ASSERT_TRUE(qortest::WaitFor(
      [&] {
        int queued = 0;
        return ioctl(rd, FIONREAD, &queued) == 0 && queued >= pipeSize;
      },
      10000));
  std::atomic<bool> done{false};
  int rc = -1;
  std::string out;
  std::thread destroyer([&] {
    out = qortest::CaptureStdout([&] { rc = QorAsyncFileDestroy(f); });
    done = true;
  });
  usleep(2000000);
  std::string got;
  while (!done.load()) {
    Slurp(rd, got);
    usleep(1000);
  }
  destroyer.join();
  Slurp(rd, got);
  close(rd);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(out.find("bytes lost"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The default log in a private directory

namespace {

// Each test's default log is the file "default.log" of a private directory;
// the process starts and ends the test without a default log.
class PrivateDefaultLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.File("default.log");
    Reset(path_);
  }
  void TearDown() override { Reset(std::string()); }
  // Destroys the default log and makes `path` the next one's (empty: the
  // standard path).
  void Reset(const std::string &path) {
    qortest::CaptureStdout([] { qor::AsyncLogDestroyDefault(); });
    pathStore_ = path;
    qor::AsyncLogUseDefaultPath(path.empty() ? nullptr : pathStore_.c_str());
  }

  qortest::TempDir dir_;
  std::string path_;
  std::string pathStore_;
};

}  // namespace

// A program that logs through the default log and exits normally, without
// destroying anything, finds every line it was told was taken in the file:
// exit() on the main thread (what a return from main does) or on another
// thread.  An asynchronous file of the caller's own is drained by its
// destroy.  Each in a child; the parent reads the file.
TEST_F(PrivateDefaultLog, EverythingTakenReachesTheFileAtExit) {
  constexpr int kLines = 2000;
  auto line = [](int i) {
    char buf[128];
    snprintf(buf, sizeof(buf), "line %04d of the exit drain, padded to be a good deal longer than a short line\n", i);
    return std::string(buf);
  };
  std::string want;
  for (int i = 0; i < kLines; i++) want += line(i);
  enum How { kExitOnMain, kExitOnAnotherThread, kOwnFileDestroyed };
  struct Case {
    const char *what;
    How how;
  };
  for (const Case &c : {Case{"exit on the main thread", kExitOnMain}, Case{"exit on another thread", kExitOnAnotherThread},
                        Case{"own file, destroyed", kOwnFileDestroyed}}) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    const qortest::ChildRun run = qortest::RunInChild([&] {
      QorAsyncFile *log = c.how == kOwnFileDestroyed ? QorAsyncLogCreate(path_.c_str()) : nullptr;
      for (int i = 0; i < kLines; i++) {
        const std::string l = line(i);
        if (QorAsyncLog(log, 1, 0, nullptr, "%s", l.c_str()) != static_cast<int>(l.size())) return 2;
      }
      if (c.how == kOwnFileDestroyed) return QorAsyncLogDestroy(log) == 0 ? 0 : 3;
      if (c.how == kExitOnMain) exit(0);
      std::thread([] { exit(0); }).join();
      return 4;
    });
    ASSERT_EQ(run.signal, 0);
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string got = qortest::ReadFile(path_);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "lines lost or changed";
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "a log is data: read and write, never executable";
  }
}

// A child forked while the default log's buffer is full exits at once: its
// copy of the log has no worker, the lines in it are the parent's to write,
// and the parent's file gets them once.
TEST_F(PrivateDefaultLog, ForkedChildLeavesTheParentsLogToTheParent) {
  const std::string block(1000, 'p');
  std::string want;
  qortest::CaptureStdout([&] {
    for (int i = 0; i < 1000; i++) {
      if (QorAsyncLog(nullptr, 1, 0, nullptr, "%s\n", block.c_str()) == 1001) want += block + "\n";
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const qortest::ChildRun child = qortest::RunInChild([]() -> int { exit(0); });
  const long long ms = qortest::MsSince(t0);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "") << "the child drained nothing and lost nothing";
  EXPECT_LT(ms, 1500) << "the child waited for a worker it does not have";
  int destroyed = -1;
  qortest::CaptureStdout([&] { destroyed = qor::AsyncLogDestroyDefault(); });
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(qortest::ReadFile(path_) == want) << "every line once";
}

// The default log of a program that exits on a full file system, without
// destroying anything, reports at exit the exact total of bytes it took
// and never wrote.  In a private mount namespace, a 64 KiB tmpfs of which
// a filler holds 40 KiB; the program is a grandchild, so that its parent
// can still see the file after the exit.
TEST_F(PrivateDefaultLog, ExitOnAFullFileSystemReportsEveryLostByte) {
  const qortest::ChildRun probe = qortest::RunInChild([] {
    std::thread([] {}).join();
    return 0;
  });
  if (probe.status != 0) GTEST_SKIP() << "needs a thread in the child of a process with threads";
  const std::string mnt = dir_.File("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const std::string logPath = mnt + "/default.log";
  Reset(logPath);
  constexpr int kLines = 300;  // 30 KB: beyond the 24 KiB left
  const std::string sizeFile = dir_.File("size");
  const qortest::ChildRun child = qortest::RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qortest", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return 77;
    }
    alarm(60);
    const int filler = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string fill(40 * 1024, 'f');
    if (filler < 0 || write(filler, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) return 2;
    close(filler);
    fflush(stdout);
    const pid_t program = fork();
    if (program == 0) {
      const std::string l(99, 'x');
      for (int i = 0; i < kLines; i++) {
        if (QorAsyncLog(nullptr, 1, 0, nullptr, "%s\n", l.c_str()) != 100) _exit(3);
      }
      exit(0);
    }
    int status = 0;
    if (program < 0 || waitpid(program, &status, 0) != program || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return 4;
    }
    struct stat st;
    if (stat(logPath.c_str(), &st) != 0) return 5;
    const std::string size = std::to_string(st.st_size);
    const int fd = open(sizeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, size.data(), size.size()) != static_cast<ssize_t>(size.size())) return 6;
    close(fd);
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(child.status, 0) << child.out;
  const long size = std::stol(qortest::ReadFile(sizeFile));
  EXPECT_LT(size, 100L * kLines);
  const std::string want = ", " + std::to_string(100L * kLines - size) + " bytes lost in all!\n";
  EXPECT_EQ(qortest::Count(child.out, " bytes lost in all!"), 1) << child.out;
  EXPECT_NE(child.out.find(want), std::string::npos) << want << " in:\n" << child.out;
}

// A child forked after the parent made its default log (a daemon going to
// the background) logs through a default log of its own: more lines than
// the inherited buffer holds are each taken, none waits for ever, and all
// of them reach the file at the child's exit, beside the parent's lines,
// which the parent writes once.  An alarm ends a child that waits.
TEST_F(PrivateDefaultLog, ForkedChildLogsThroughADefaultLogOfItsOwn) {
  constexpr int kLines = 1200;  // 1.2 MB, beyond the 1 MiB buffer
  const std::string block(999, 'c');
  int r = 0;
  qortest::CaptureStdout([&] { r = QorAsyncLog(nullptr, 1, 0, nullptr, "parent before\n"); });
  ASSERT_EQ(r, 14);
  // In the file before the fork: a line still in the parent's buffer would
  // be written while the child's lines are, and could land inside one.
  ASSERT_TRUE(qortest::WaitFor([&] { return qortest::ReadFile(path_) == "parent before\n"; }, 10000));
  const qortest::ChildRun probe = qortest::RunInChild([] {
    std::thread([] {}).join();
    return 0;
  });
  if (probe.status != 0) {
    GTEST_SKIP() << "needs a thread in the child of a process with threads (qemu-user and ThreadSanitizer have none)";
  }
  const qortest::ChildRun child = qortest::RunInChild([&] {
    alarm(20);
    for (int i = 0; i < kLines; i++) {
      if (QorAsyncLog(nullptr, 1, 0, nullptr, "%s\n", block.c_str()) != 1000) return 2;
    }
    exit(0);
  });
  EXPECT_EQ(child.signal, 0) << "SIGALRM (14): a line waited for a worker the child does not have";
  EXPECT_EQ(child.status, 0) << child.out;
  qortest::CaptureStdout([&] { r = QorAsyncLog(nullptr, 1, 0, nullptr, "parent after\n"); });
  EXPECT_EQ(r, 13);
  qortest::CaptureStdout([&] { r = qor::AsyncLogDestroyDefault(); });
  EXPECT_EQ(r, 0);
  const std::string got = qortest::ReadFile(path_);
  EXPECT_EQ(qortest::Count(got, block + "\n"), kLines) << "the child's lines";
  EXPECT_EQ(qortest::Count(got, "parent before\n"), 1);
  EXPECT_EQ(qortest::Count(got, "parent after\n"), 1);
  EXPECT_EQ(got.size(), 14u + 13u + 1000u * kLines) << "nothing else, nothing twice";
}

// A FIFO at the default log's path, or a link of this user's to one: a
// null-handle call neither hangs nor writes there; it fails like a failed
// open, and the log works once a regular file can be made there (after the
// retry pause).  (A link to a character device is used:
// asynclog_test's DefaultLog.ALinkToDevNullDiscardsTheLines.)
TEST_F(PrivateDefaultLog, SpecialFileAtThePathIsRefusedWithoutHanging) {
  struct Case {
    const char *what;
    int (*make)(const char *path);
  };
  for (const Case &c : {Case{"fifo", [](const char *p) { return mkfifo(p, 0600); }},
                        Case{"link to a fifo", [](const char *p) {
                               const std::string fifo = std::string(p) + ".fifo";
                               unlink(fifo.c_str());
                               return mkfifo(fifo.c_str(), 0600) == 0 ? symlink(fifo.c_str(), p) : -1;
                             }}}) {
    SCOPED_TRACE(c.what);
    Reset(path_);
    unlink(path_.c_str());
    ASSERT_EQ(c.make(path_.c_str()), 0) << strerror(errno);
    std::atomic<int> r{1};
    std::atomic<bool> done{false};
    qortest::StdoutCapture cap;
    std::thread caller([&] {
      r = QorAsyncLog(nullptr, 1, 0, "D", "x\n");
      done = true;
    });
    const bool returned = qortest::WaitFor([&] { return done.load(); }, 3000);
    int reader = -1;
    if (!returned) reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets a blocked open through
    caller.join();
    const std::string out = cap.Stop();
    EXPECT_TRUE(returned) << "the call hung on the special file";
    EXPECT_EQ(r.load(), -EINVAL);
    EXPECT_NE(out.find("FD -1, " + path_ + " Write Failed!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ret -22\n"), std::string::npos) << out;

    ASSERT_EQ(unlink(path_.c_str()), 0);  // now a regular file can be made there
    int kept = -1;
    qortest::CaptureStdout([&] {
      qortest::WaitFor([&] { return (kept = QorAsyncLog(nullptr, 1, 0, nullptr, "kept\n")) == 5; }, 10000);
    });
    EXPECT_EQ(kept, 5);
    int destroyed = -1;
    qortest::CaptureStdout([&] { destroyed = qor::AsyncLogDestroyDefault(); });
    EXPECT_EQ(destroyed, 0);
    if (reader >= 0) close(reader);
    EXPECT_EQ(qortest::ReadFile(path_), "kept\n");
  }
}

// A link at the default log's path is followed when root or the process's
// effective user owns it (placed there on purpose, to send the log
// elsewhere), and refused when another user does (planted): then the open
// fails and the target is neither written nor created.  In a child running
// as an unprivileged user when the test runs as root, so that every owner
// can be tried; otherwise only the process's own links.
TEST_F(PrivateDefaultLog, LinksAreFollowedOnlyWhenRootOrThisUserOwnsThem) {
  const bool root = geteuid() == 0;
  const uid_t user = root ? 65534 : geteuid();
  struct Case {
    const char *what;
    uid_t owner;
    bool targetExists;
    bool followed;
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  int i = 0;
  for (const Case &c : {Case{"owned by root", 0, false, true}, Case{"owned by the user", user, true, true},
                        Case{"owned by another user", user - 1, false, false},
                        Case{"owned by another user, to a file", user - 1, true, false}}) {
    SCOPED_TRACE(c.what);
    const std::string link = dir_.File("link" + std::to_string(i));
    const std::string target = dir_.File("target" + std::to_string(i++));
    if (c.targetExists) {
      const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "precious", 8), 8);
      fchmod(fd, 0666);
      close(fd);
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    if (c.owner != geteuid() && (!root || lchown(link.c_str(), c.owner, c.owner) != 0)) {
      printf("skipped the link %s: needs root to give a link another owner\n", c.what);
      continue;
    }
    const qortest::ChildRun run = qortest::RunInChild([&] {
      if (root && (setgid(user) != 0 || setuid(user) != 0)) return 90;
      qor::AsyncLogUseDefaultPath(link.c_str());
      const int r = QorAsyncLog(nullptr, 1, 0, nullptr, "through the link\n");
      qor::AsyncLogDestroyDefault();
      return r == (c.followed ? 17 : -EINVAL) ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0) << run.out;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left alone";
    if (c.followed) {
      EXPECT_NE(run.out.find("Open Async File (" + link + ")!\n"), std::string::npos) << run.out;
      EXPECT_EQ(qortest::ReadFile(target), std::string(c.targetExists ? "precious" : "") + "through the link\n");
    } else {
      EXPECT_NE(run.out.find("FD -1, " + link + " Write Failed!\n"), std::string::npos) << run.out;
      if (c.targetExists) {
        EXPECT_EQ(qortest::ReadFile(target), "precious");
      } else {
        EXPECT_FALSE(Exists(target)) << "a refused link must not create its target";
      }
    }
  }
}

// Null-handle calls racing destroys of the default log.  Each round this
// thread creates the default, lets the loggers run, destroys it and at once
// creates another log, from the same heap, so the freed record's address
// tends to come straight back for another file.  Every call either succeeds
// on the default log or gets -22, and no line of the default log ever
// reaches another file.
TEST_F(PrivateDefaultLog, DestroyRacingNullHandleCallsNeverReachesAnotherFile) {
  std::atomic<bool> stop{false}, run{false};
  std::atomic<int> bad{0}, ok{0};
  std::vector<std::string> others;
  qortest::StdoutCapture quiet;  // open lines and "ret -22" lines
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; t++) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        if (!run.load()) {
          usleep(100);
          continue;
        }
        int r = QorAsyncLog(nullptr, 1, 0, "D", "default line\n");
        if (r > 0) {
          ok++;
        } else if (r != -22) {
          bad++;
        }
        usleep(300);
      }
    });
  }
  for (int i = 0; i < 30; i++) {
    if (QorAsyncLog(nullptr, 1, 0, "D", "default line\n") > 0) ok++;
    run = true;
    usleep(3000);
    run = false;  // loggers still inside a call race the destroy
    qor::AsyncLogDestroyDefault();
    const std::string p = dir_.File("other" + std::to_string(i));
    QorAsyncFile *log = QorAsyncLogCreate(p.c_str());
    ASSERT_NE(log, nullptr);
    others.push_back(p);
    QorAsyncLog(log, 1, 0, "O", "other line\n");
    usleep(2000);
    QorAsyncLogDestroy(log);
  }
  stop = true;
  for (auto &t : loggers) t.join();
  qor::AsyncLogDestroyDefault();
  quiet.Stop();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ok.load(), 0);
  for (const std::string &p : others) {
    const std::string text = qortest::ReadFile(p);
    EXPECT_EQ(text.find("default line"), std::string::npos) << p;
  }
  const std::string def = qortest::ReadFile(path_);
  EXPECT_EQ(def.find("other line"), std::string::npos);
  EXPECT_EQ(qortest::Count(def, "default line"), ok.load()) << "every success is in the default log";
}
