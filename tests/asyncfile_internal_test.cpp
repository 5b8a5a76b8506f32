// Asynchronous file and log internals: the log line framing against the
// printf format it replaces, and every allocation failure of a creation
// (fault-injection builds), which must leave nothing behind.
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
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
#include "core/alloc.h"
#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/cachebuffer.h"
#include "qor/thread.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/procstat.h"

namespace {

// Allocation-failure injection exists only in builds configured with
// QOR_FAULT_INJECTION.
#ifdef QOR_FAULT_INJECTION
bool HaveFaultInjection() { return true; }
#else
bool HaveFaultInjection() { return false; }
#endif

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
  char b[QOR_ASYNC_LOG_MAX_LINE + 2];
  va_list ap, copy;
  va_start(ap, format);
  va_copy(copy, ap);
  r.fast = qor::AsyncLogFormatFast(a, format, ap);
  int n = vsnprintf(b, QOR_ASYNC_LOG_MAX_LINE + 1, format, copy);
  va_end(copy);
  va_end(ap);
  if (r.fast >= 0) r.mine.assign(a, static_cast<size_t>(r.fast));
  // All the bytes, a NUL from %c included.
  if (n >= 0) r.libc.assign(b, static_cast<size_t>(n < QOR_ASYNC_LOG_MAX_LINE ? n : QOR_ASYNC_LOG_MAX_LINE));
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
  static const char kConvs[] = "diuxXoucsss%pfn";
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
  if (s.conv == 'f') return WithStars(s, static_cast<double>(bits % 100000) / 7.0);
  if (s.conv == 'n' || s.conv == '%') return WithStars(s, 0);  // %n is never reached: both refuse or ignore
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
  // Left to vsnprintf: floating point, pointers, '#', null strings,
  // positional arguments, %m, wide characters, huge widths.
  EXPECT_EQ(BothFormats("%f", 1.5).fast, -1);
  EXPECT_EQ(BothFormats("%p", static_cast<void *>(&r)).fast, -1);
  EXPECT_EQ(BothFormats("%#x", 255).fast, -1);
  EXPECT_EQ(BothFormats("%s", static_cast<const char *>(nullptr)).fast, -1);
  EXPECT_EQ(BothFormats("%1$d", 3).fast, -1);
  EXPECT_EQ(BothFormats("%m").fast, -1);
  EXPECT_EQ(BothFormats("%ls", L"w").fast, -1);
  EXPECT_EQ(BothFormats("%9999d", 1).fast, -1);
  EXPECT_EQ(BothFormats("%*d", -9999, 1).fast, -1);
}

// Every allocation of a creation, failed in turn: creation returns null and
// leaves no thread, descriptor or (under the leak checker) memory behind;
// once nothing fails, it succeeds.
TEST(AsyncFileFaults, EveryAllocationFailureOfACreationIsClean) {
  if (!HaveFaultInjection()) GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
  char dir[] = "/tmp/qor-afi-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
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
  unlink(path.c_str());
  rmdir(dir);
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
  qortest::CaptureStdout([] { EXPECT_EQ(QorAsyncLogDestroy(nullptr), 0); });
  int fd = open(def.c_str(), O_RDONLY);
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 5);
  close(fd);
  EXPECT_STREQ(buf, "kept\n");
}
