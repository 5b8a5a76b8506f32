// SPDX-License-Identifier: MIT
// Asynchronous files through the public API: creation and its printed
// lines, the buffer size, write and read modes, the two notifications, the
// life cycle (closing, stopped, released), destroy's drain under many
// writers, the write errors the worker must not lose silently, and FIFOs,
// pipes and terminals as targets, which must never block a creation, a
// destroy or the application.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/procstat.h"

using qortest::ReadFile;
using qortest::ThreadIdNamed;
using qortest::ThreadNames;

namespace {

constexpr unsigned kWrite = QOR_ASYNC_FILE_WRITE;
constexpr unsigned kAppend = QOR_ASYNC_FILE_APPEND;
constexpr unsigned kRead = QOR_ASYNC_FILE_READ;
constexpr int kSmallBuffer = 1024 * 256;  // blockSize 1024

using qortest::TempDir;

void WriteAll(const std::string &path, const std::string &data, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

off_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::minstd_rand rng(seed);
  for (auto &c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Creation prints a raw line; keep it out of the test log.
QorAsyncFile *Create(const std::string &path, unsigned flags, int blockSize = 1024, void *ctx = nullptr,
                     QorAsyncFileNotifyFn wcb = nullptr, QorAsyncFileNotifyFn rcb = nullptr) {
  QorAsyncFile *f = nullptr;
  qortest::CaptureStdout([&] { f = QorAsyncFileCreate(path.c_str(), flags, 0644, blockSize, ctx, wcb, rcb); });
  return f;
}

// Records the notifications of one file.
struct Notes {
  std::mutex mu;
  std::vector<std::string> chunks;
  std::vector<QorAsyncFile *> files;
  int Count() {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<int>(chunks.size());
  }
  static int Record(QorAsyncFile *file, void *ctx, const void *chunk, int length) {
    Notes *n = static_cast<Notes *>(ctx);
    std::lock_guard<std::mutex> l(n->mu);
    n->chunks.emplace_back(static_cast<const char *>(chunk), static_cast<size_t>(length));
    n->files.push_back(file);
    return 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation

struct BlockCase {
  int blockSize;
  int bufferBytes;
};
class AsyncFileBuffer : public ::testing::TestWithParam<BlockCase> {};

// The first write into an empty buffer takes exactly the buffer's size; all
// of it is in the file once destroy returns.
TEST_P(AsyncFileBuffer, HoldsTwoHundredFiftySixClampedBlocks) {
  TempDir dir;
  const std::string path = dir.File("size");
  QorAsyncFile *f = Create(path, kWrite, GetParam().blockSize);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(static_cast<size_t>(GetParam().bufferBytes) + 5000);
  EXPECT_EQ(QorAsyncFileWrite(f, data.data(), static_cast<int>(data.size())), GetParam().bufferBytes);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_TRUE(ReadFile(path) == data.substr(0, static_cast<size_t>(GetParam().bufferBytes)));
}
INSTANTIATE_TEST_SUITE_P(BlockSizes, AsyncFileBuffer,
                         ::testing::Values(BlockCase{-5, 262144}, BlockCase{0, 262144}, BlockCase{100, 262144},
                                           BlockCase{1023, 262144}, BlockCase{1025, 262400},
                                           BlockCase{4096, 1048576}, BlockCase{100000, 2097152}),
                         [](const ::testing::TestParamInfo<BlockCase> &info) {
                           const int b = info.param.blockSize;
                           return std::string(b < 0 ? "Minus" : "Block") + std::to_string(b < 0 ? -b : b);
                         });

TEST(AsyncFileCreate, NullOrEmptyPathGivesNothing) {
  const int threads = qortest::BaseThreadCount();
  const int fds = qortest::OpenFdCount();
  std::string out = qortest::CaptureStdout([] {
    EXPECT_EQ(QorAsyncFileCreate(nullptr, kWrite, 0644, 1024, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QorAsyncFileCreate("", kWrite, 0644, 1024, nullptr, nullptr, nullptr), nullptr);
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(qortest::ThreadsBecome(threads));
  EXPECT_EQ(qortest::OpenFdCount(), fds);
}

TEST(AsyncFileCreate, PrintsTheRawOpenLine) {
  TempDir dir;
  const std::string good = dir.File("good");
  const std::string bad = dir.File("missing/dir/file");
  QorAsyncFile *a = nullptr;
  QorAsyncFile *b = nullptr;
  EXPECT_EQ(qortest::CaptureStdout([&] { a = QorAsyncFileCreate(good.c_str(), kWrite, 0600, 0, nullptr, nullptr, nullptr); }),
            "Open Async File (" + good + ")!\n");
  EXPECT_EQ(qortest::CaptureStdout([&] { b = QorAsyncFileCreate(bad.c_str(), kWrite, 0600, 0, nullptr, nullptr, nullptr); }),
            "FD -1, " + bad + " Write Failed!\n");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr) << "a failed open still yields a handle";
  struct stat st;
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
  EXPECT_EQ(QorAsyncFileDestroy(a), 0);
  EXPECT_EQ(QorAsyncFileDestroy(b), 0);
}

// A handle whose open failed refuses writes, reads nothing in read mode and
// is destroyed normally; its worker goes with it.
TEST(AsyncFileCreate, FailedOpenStillGivesAWorkingHandle) {
  TempDir dir;
  const std::string bad = dir.File("missing/file");
  const int threads = qortest::BaseThreadCount();
  for (unsigned flags : {kWrite, kWrite | kAppend, kRead, kRead | kAppend}) {
    SCOPED_TRACE(flags);
    QorAsyncFile *f = Create(bad, flags);
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_EQ(QorAsyncFileWrite(f, "abc", 3), -22);
    EXPECT_EQ(QorAsyncFileWriteLoop(f, "abc", 3), -22);
    EXPECT_EQ(QorAsyncFileRead(f, buf, sizeof(buf)), (flags & kWrite) ? -5 : 0);
    EXPECT_EQ(QorAsyncFileDestroy(f), 0);
    EXPECT_EQ(QorAsyncFileDestroy(f), -22);
  }
  EXPECT_TRUE(qortest::ThreadsBecome(threads));
}

TEST(AsyncFileCreate, LongPathIsCutTo4095Characters) {
  TempDir dir;
  // Directories of 100 characters until the path is close to the limit;
  // the final name then runs past 4095 characters and is cut there.
  std::string p = dir.path();
  while (p.size() + 101 <= 3990) {
    p += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << strerror(errno);
  }
  const std::string full = p + "/" + std::string(4200 - p.size(), 'f');
  const std::string cut = full.substr(0, 4095);
  ASSERT_LT(cut.size() - p.size() - 1, 256u) << "the cut name must be a valid file name";
  QorAsyncFile *f = Create(full, kWrite);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(QorAsyncFileWriteLoop(f, "cut", 3), 3);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_EQ(ReadFile(cut), "cut");
}

// The worker is named after the path (as much as a thread name holds), and
// destroy stops it and closes the descriptor.
TEST(AsyncFileCreate, WorkerIsNamedAfterThePathAndGoesWithDestroy) {
  TempDir dir;
  const std::string path = dir.File("named");
  const int threads = qortest::BaseThreadCount();
  const int fds = qortest::OpenFdCount();
  QorAsyncFile *f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(qortest::ThreadsBecome(threads + 1));
  EXPECT_EQ(qortest::OpenFdCount(), fds + 1);
  // The worker names itself when its run begins.
  EXPECT_TRUE(qortest::WaitFor(
      [&] {
        const std::vector<std::string> names = ThreadNames();
        return std::find(names.begin(), names.end(), path.substr(0, 11)) != names.end();
      },
      5000));
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_TRUE(qortest::ThreadsBecome(threads));
  EXPECT_EQ(qortest::OpenFdCount(), fds);
}

// Bit 15 is the library's own closing mark: passing it at creation must not
// make a file that refuses every write.
TEST(AsyncFileCreate, ClosingBitIsNotTakenFromTheFlags) {
  TempDir dir;
  const std::string path = dir.File("flags");
  QorAsyncFile *f = Create(path, kWrite | 0x8000u);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(QorAsyncFileWrite(f, "ok", 2), 2);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_EQ(ReadFile(path), "ok");
}

// The mode gives permission bits only: a mode with more bits set (-1 has
// them all) never makes a setuid, setgid or sticky file.
TEST(AsyncFileCreate, ModeKeepsToPermissionBits) {
  TempDir dir;
  const mode_t mask = umask(022);
  for (const int mode : {-1, 07777, 04755, 0640}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.File("mode" + std::to_string(mode & 07777));
    QorAsyncFile *f = nullptr;
    qortest::CaptureStdout([&] { f = QorAsyncFileCreate(path.c_str(), kWrite, mode, 1024, nullptr, nullptr, nullptr); });
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(QorAsyncFileDestroy(f), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode & 0777 & ~022));
  }
  umask(mask);
}

// A process started with standard output or error closed (a daemon) still
// writes to that stream: the library's own lines, the application's
// printf or perror.  A file's descriptor is never that stream's number, so
// none of it lands in the file.  In a child, one stream closed at a time.
TEST(AsyncFileCreate, DescriptorIsNeverAClosedStandardStream) {
  TempDir dir;
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(stream);
    const std::string path = dir.File("stream" + std::to_string(stream));
    const qortest::ChildRun run = qortest::RunInChild([&] {
      close(stream);
      QorAsyncFile *f = QorAsyncFileCreate(path.c_str(), kWrite, 0644, 1024, nullptr, nullptr, nullptr);
      if (f == nullptr) return 2;
      fflush(stdout);                                      // the open line
      if (write(stream, "stray\n", 6) == 6) fsync(stream);  // what the application prints there
      if (QorAsyncFileWriteLoop(f, "data", 4) != 4) return 3;
      return QorAsyncFileDestroy(f) == 0 ? 0 : 4;
    });
    EXPECT_EQ(run.status, 0) << "signal " << run.signal;
    EXPECT_EQ(ReadFile(path), "data");
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The library's pthread_create resolves to this one, which fails on demand
// (the sanitizers bring their own, so this test is left out there).
namespace {
std::atomic<bool> gFailThreadCreate{false};
}
extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attr,
                              void *(*start)(void *), void *__restrict arg) noexcept {
  using Fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (gFailThreadCreate.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

// A worker that cannot start would leave a file that never drains; creation
// fails instead and leaves nothing behind.
TEST(AsyncFileCreate, FailsWhenTheWorkerCannotStart) {
  TempDir dir;
  const std::string path = dir.File("nostart");
  const int threads = qortest::BaseThreadCount();
  const int fds = qortest::OpenFdCount();
  QorAsyncFile *f = reinterpret_cast<QorAsyncFile *>(1);
  gFailThreadCreate = true;
  std::string out = qortest::CaptureStdout(
      [&] { f = QorAsyncFileCreate(path.c_str(), kWrite, 0644, 1024, nullptr, nullptr, nullptr); });
  gFailThreadCreate = false;
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(out.find("worker start failed -11!"), std::string::npos) << out;
  EXPECT_TRUE(qortest::ThreadsBecome(threads));
  EXPECT_EQ(qortest::OpenFdCount(), fds);
  // Creation works again afterwards.
  f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
}
#endif

// ---------------------------------------------------------------------------
// Write mode

TEST(AsyncFileWrite, AppendKeepsTheContentTruncateDiscardsIt) {
  struct Case {
    unsigned flags;
    const char *expect;
  };
  for (const Case &c : {Case{kWrite, "new"}, Case{kWrite | kAppend, "oldnew"}}) {
    SCOPED_TRACE(c.flags);
    TempDir dir;
    const std::string path = dir.File("mode");
    WriteAll(path, "old", false);
    QorAsyncFile *f = Create(path, c.flags);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(QorAsyncFileWriteLoop(f, "new", 3), 3);
    EXPECT_EQ(QorAsyncFileDestroy(f), 0);
    EXPECT_EQ(ReadFile(path), c.expect);
  }
}

// Bad lengths and pointers are refused at once by every entry point (the
// write loop must not spin on them); an empty write is fine.
TEST(AsyncFileWrite, BadArgumentsAreRefused) {
  TempDir dir;
  QorAsyncFile *w = Create(dir.File("w"), kWrite);
  QorAsyncFile *r = Create(dir.File("r"), kRead);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  char buf[8];
  struct Case {
    const char *data;
    int length;
    int expect;
  };
  for (const Case &c : {Case{"abc", -1, -22}, Case{nullptr, 5, -22}, Case{"abc", INT32_MIN, -22},
                        Case{nullptr, 0, 0}, Case{"abc", 0, 0}}) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(QorAsyncFileWrite(w, c.data, c.length), c.expect);
    EXPECT_EQ(QorAsyncFileWriteLoop(w, c.data, c.length), c.expect);
    EXPECT_EQ(QorAsyncFileRead(r, c.data != nullptr ? buf : nullptr, c.length), c.expect);
  }
  // Unknown handles.
  QorAsyncFile *bogus = reinterpret_cast<QorAsyncFile *>(buf);
  EXPECT_EQ(QorAsyncFileWrite(bogus, "a", 1), -22);
  EXPECT_EQ(QorAsyncFileWriteLoop(bogus, "a", 1), -22);
  EXPECT_EQ(QorAsyncFileRead(bogus, buf, 1), -22);
  EXPECT_EQ(QorAsyncFileDestroy(bogus), -22);
  EXPECT_EQ(QorAsyncFileDestroy(nullptr), -22);
  EXPECT_EQ(QorAsyncFileDestroy(w), 0);
  EXPECT_EQ(QorAsyncFileDestroy(r), 0);
  EXPECT_EQ(ReadFile(dir.File("w")), "");
}

TEST(AsyncFileWrite, WrongDirectionGivesEio) {
  TempDir dir;
  const std::string rpath = dir.File("r");
  const std::string wpath = dir.File("w");
  WriteAll(rpath, "keep", false);
  QorAsyncFile *r = Create(rpath, kRead | kAppend);
  QorAsyncFile *w = Create(wpath, kWrite);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(w, nullptr);
  char buf[8];
  EXPECT_EQ(QorAsyncFileWrite(r, "xx", 2), -5);
  EXPECT_EQ(QorAsyncFileWriteLoop(r, "xx", 2), -5);
  EXPECT_EQ(QorAsyncFileRead(w, buf, sizeof(buf)), -5);
  EXPECT_EQ(QorAsyncFileDestroy(r), 0);
  EXPECT_EQ(QorAsyncFileDestroy(w), 0);
  EXPECT_EQ(ReadFile(rpath), "keep");
  EXPECT_EQ(ReadFile(wpath), "");
}

TEST(AsyncFileWrite, WriteLoopTakesMoreThanTheBufferHolds) {
  TempDir dir;
  const std::string path = dir.File("loop");
  QorAsyncFile *f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(kSmallBuffer * 2 + 777);
  EXPECT_EQ(QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_TRUE(ReadFile(path) == data);
}

// The write notification runs once, with a chunk of the data, after a write
// that found the buffer full, and never after writes that fitted.
TEST(AsyncFileWrite, NotificationRunsOnceAfterAFullBuffer) {
  TempDir dir;
  const std::string path = dir.File("notify");
  Notes notes;
  QorAsyncFile *f = Create(path, kWrite, 1024, &notes, Notes::Record, nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(QorAsyncFileWrite(f, "fits", 4), 4);
  ASSERT_TRUE(qortest::WaitFor([&] { return FileSize(path) == 4; }, 5000));
  usleep(30000);
  EXPECT_EQ(notes.Count(), 0);

  const std::string data = Pattern(kSmallBuffer + 100);
  ASSERT_EQ(QorAsyncFileWrite(f, data.data(), static_cast<int>(data.size())), kSmallBuffer);
  ASSERT_TRUE(qortest::WaitFor([&] { return notes.Count() >= 1; }, 5000));
  ASSERT_TRUE(qortest::WaitFor([&] { return FileSize(path) > 4 + 20 * 1024; }, 5000));
  EXPECT_EQ(notes.Count(), 1) << "more chunks were written, but only one write came up short";
  {
    std::lock_guard<std::mutex> l(notes.mu);
    EXPECT_EQ(notes.files[0], f);
    ASSERT_EQ(notes.chunks[0].size(), 1024u);
    const size_t at = data.find(notes.chunks[0]);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at % 1024, 0u) << "a chunk of the data as it went to the file";
  }
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_EQ(notes.Count(), 1);
  EXPECT_TRUE(ReadFile(path) == "fits" + data.substr(0, kSmallBuffer));
}

// A notification callback that writes to its own file with a waiting call
// (which the header forbids) would wait for ever for the worker it runs on
// once the buffer is full: it is refused instead, and the file still drains
// and destroys.  In a child, which an alarm ends if the call hangs.
TEST(AsyncFileWrite, AWaitingWriteFromItsOwnNotificationIsRefusedNotAHang) {
  struct Case {
    const char *what;
    int (*write)(QorAsyncFile *);
  };
  const Case cases[] = {
      {"write loop",
       [](QorAsyncFile *f) {
         static const std::string more = Pattern(2 * kSmallBuffer, 2);
         return QorAsyncFileWriteLoop(f, more.data(), static_cast<int>(more.size()));
       }},
      {"log line", [](QorAsyncFile *f) { return QorAsyncLog(f, 1, 0, "T", "%4000s", "x"); }},
  };
  TempDir dir;
  static int (*gWrite)(QorAsyncFile *) = nullptr;
  static std::atomic<int> gCalls{0}, gResult{0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gWrite = c.write;
    const std::string path = dir.File(std::string("own") + c.what[0]);
    const qortest::ChildRun run = qortest::RunInChild([&] {
      alarm(20);
      QorAsyncFile *f = QorAsyncFileCreate(path.c_str(), kWrite, 0644, 1024, nullptr,
                                           [](QorAsyncFile *self, void *, const void *, int) {
                                             if (gCalls.load() == 0) gResult = gWrite(self);
                                             gCalls++;
                                             return 0;
                                           },
                                           nullptr);
      if (f == nullptr) return 2;
      const std::string data = Pattern(kSmallBuffer + 100);
      if (QorAsyncFileWrite(f, data.data(), static_cast<int>(data.size())) != kSmallBuffer) return 3;
      // The callback's call returns by itself (a destroy would end its wait).
      for (int ms = 0; gCalls.load() == 0; ms++) {
        if (ms == 5000) return 5;
        usleep(1000);
      }
      if (QorAsyncFileDestroy(f) != 0) return 4;
      printf("result %d\n", gResult.load());
      return 0;
    });
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("result " + std::to_string(-EDEADLK) + "\n"), std::string::npos) << run.out;
    EXPECT_GE(FileSize(path), kSmallBuffer);
  }
}

// Eight writers at once, each writing whole numbered lines (all fit in the
// buffer, so none is split): after destroy every line is in the file once,
// and each writer's lines are in its own order.
TEST(AsyncFileWrite, DestroyDrainsEveryLineOfEightWriters) {
  TempDir dir;
  const std::string path = dir.File("eight");
  QorAsyncFile *f = Create(path, kWrite, 4096);
  ASSERT_NE(f, nullptr);
  constexpr int kWriters = 8;
  constexpr int kLines = 1500;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      const std::string pad = Pattern(60, 7);
      char line[96];
      for (int i = 0; i < kLines; i++) {
        int n = snprintf(line, sizeof(line), "writer %d line %05d %.*s\n", w, i, 40 + (i % 17), pad.c_str());
        if (QorAsyncFileWriteLoop(f, line, n) != n) failures++;
      }
    });
  }
  for (auto &t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);

  std::vector<int> next(kWriters, 0);
  int lines = 0;
  for (const std::string &l : qortest::Lines(ReadFile(path))) {
    int w = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str(), "writer %d line %d", &w, &i), 2) << l;
    ASSERT_TRUE(w >= 0 && w < kWriters) << l;
    EXPECT_EQ(i, next[static_cast<size_t>(w)]) << "writer " << w << ": a line lost, doubled or out of order";
    next[static_cast<size_t>(w)] = i + 1;
    lines++;
  }
  EXPECT_EQ(lines, kWriters * kLines);
}

// Writers racing a destroy: every byte a write reported as taken is in the
// file; after the closing bit every write is refused.
TEST(AsyncFileWrite, WritesRacingDestroyAreKeptOrRefused) {
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string path = dir.File("race");
    QorAsyncFile *f = Create(path, kWrite);
    ASSERT_NE(f, nullptr);
    std::atomic<long> taken{0};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++) {
      writers.emplace_back([&, w] {
        const std::string chunk(100, static_cast<char>('A' + w));
        started++;
        for (;;) {
          int r = QorAsyncFileWrite(f, chunk.data(), static_cast<int>(chunk.size()));
          if (r < 0) {
            EXPECT_EQ(r, -22);
            break;
          }
          taken += r;
          if (r < 100) usleep(200);
        }
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    usleep(20000 + round * 5000);
    EXPECT_GE(QorAsyncFileDestroy(f), 0);
    for (auto &t : writers) t.join();
    EXPECT_EQ(FileSize(path), taken.load());
  }
}

// Closing: while destroy drains, writes are refused and reads give 0; the
// write loop that waited for room ends with -22.  Stopped and released: the
// handle is unknown.
TEST(AsyncFileLifeCycle, ClosingRefusesWritesWhileTheDrainRuns) {
  TempDir dir;
  const std::string path = dir.File("closing");
  QorAsyncFile *f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(kSmallBuffer * 3);
  std::atomic<int> loopResult{1};
  std::thread looper([&] { loopResult = QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())); });
  // Let the buffer fill up: the loop then waits for room.
  ASSERT_TRUE(qortest::WaitFor([&] { return FileSize(path) > 2048; }, 5000));
  std::atomic<int> destroyResult{99};
  std::thread destroyer([&] { destroyResult = QorAsyncFileDestroy(f); });
  // The closing bit is set first thing; the drain then takes a while.  A
  // read of this write-mode file gives -5 until then, and 0 once closing.
  char buf[4];
  ASSERT_TRUE(qortest::WaitFor([&] { return QorAsyncFileRead(f, buf, sizeof(buf)) == 0; }, 5000));
  EXPECT_EQ(QorAsyncFileWrite(f, "x", 1), -22);
  EXPECT_EQ(QorAsyncFileWriteLoop(f, "x", 1), -22);
  EXPECT_EQ(QorAsyncFileDestroy(f), -22) << "a second destroy while the first runs";
  looper.join();
  EXPECT_EQ(loopResult.load(), -22);
  destroyer.join();
  EXPECT_TRUE(destroyResult.load() == 0 || destroyResult.load() == 1) << destroyResult.load();
  // Released: every call refuses the stale handle.
  EXPECT_EQ(QorAsyncFileWrite(f, "x", 1), -22);
  EXPECT_EQ(QorAsyncFileRead(f, buf, sizeof(buf)), -22);
  EXPECT_EQ(QorAsyncFileDestroy(f), -22);
  // What the loop put in before the closing bit is all in the file.
  const std::string got = ReadFile(path);
  EXPECT_GE(got.size(), static_cast<size_t>(kSmallBuffer));
  EXPECT_TRUE(got == data.substr(0, got.size())) << "the file is not a prefix of the data";
}

TEST(AsyncFileLifeCycle, ConcurrentDestroysOneWins) {
  for (int round = 0; round < 20; round++) {
    TempDir dir;
    QorAsyncFile *f = Create(dir.File("twice"), kWrite);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(QorAsyncFileWrite(f, "abc", 3), 3);
    std::atomic<int> go{0};
    int results[2] = {0, 0};
    std::thread a([&] {
      while (go.load() == 0) {
      }
      results[0] = QorAsyncFileDestroy(f);
    });
    std::thread b([&] {
      while (go.load() == 0) {
      }
      results[1] = QorAsyncFileDestroy(f);
    });
    go = 1;
    a.join();
    b.join();
    std::sort(results, results + 2);
    EXPECT_EQ(results[0], -22);
    EXPECT_TRUE(results[1] == 0 || results[1] == 1) << results[1];
    EXPECT_EQ(ReadFile(dir.File("twice")), "abc");
  }
}

// A hard error (ENOSPC) loses the chunk and does not stall destroy.  The
// run of failures says so once when it starts, and destroy gives its exact
// total: every byte taken.
TEST(AsyncFileWriteErrors, HardErrorRunReportsItsStartAndItsTotal) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs the host's /dev/full (writable)";
  QorAsyncFile *f = Create("/dev/full", kWrite);
  ASSERT_NE(f, nullptr);
  qortest::StdoutCapture cap;
  const std::string data = Pattern(3000);
  EXPECT_EQ(QorAsyncFileWriteLoop(f, data.data(), 3000), 3000);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  const std::string out = qortest::MaskTime(cap.Stop());
  EXPECT_EQ(qortest::Count(out, "[ERROR]"), 2) << out;
  EXPECT_NE(out.find("Write (/dev/full) Failed errno 28, 1024 bytes lost!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Write (/dev/full) Failed errno 28, 3000 bytes lost in all!\n"), std::string::npos) << out;
}

// A write cut short (here by the file size limit) is continued with the rest
// of the chunk; the continuation then meets the hard error, which reports
// exactly the bytes that were lost, and destroy the run's total.
TEST(AsyncFileWriteErrors, ShortWriteIsContinued) {
  TempDir dir;
  const std::string path = dir.File("short");
  QorAsyncFile *f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign = {}, oldAct = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &oldAct);
  struct rlimit lim = old;
  lim.rlim_cur = 1500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

  const std::string data = Pattern(3000);
  std::string out;
  {
    qortest::StdoutCapture cap;
    EXPECT_EQ(QorAsyncFileWriteLoop(f, data.data(), 3000), 3000);
    EXPECT_EQ(QorAsyncFileDestroy(f), 0);
    out = cap.Stop();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &oldAct, nullptr);
  // Chunk 1: 1024 bytes.  Chunk 2: 476 bytes fit, the rest (548) is lost.
  // Chunk 3 (952 bytes) fails in the same run: counted into its total.
  EXPECT_EQ(qortest::Count(out, "[ERROR]"), 2) << out;
  EXPECT_NE(out.find("Failed errno 27, 548 bytes lost!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed errno 27, 1500 bytes lost in all!\n"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(path) == data.substr(0, 1500));
}

namespace {

// Lines of the full-disk test: untagged and 100 bytes long.  A full tmpfs
// cuts a file at a page boundary, an even offset, so a cut line keeps at
// most 98 of its 99 characters: a cut head is never mistaken for a whole
// line.
std::string NumberedLine(int i) {
  char head[16];
  snprintf(head, sizeof(head), "line %05d ", i);
  std::string s(head);
  s.append(88, static_cast<char>('a' + i % 26));
  return s;
}

// Collects the library's lines in a child (standard output there is a
// file, buffered): the handler sees each one as it is made.
struct LostLines {
  std::mutex mu;
  std::string text;
  std::atomic<int> starts{0};
  static void Take(const QorLogRecord *record, void *self) {
    LostLines *l = static_cast<LostLines *>(self);
    std::lock_guard<std::mutex> lock(l->mu);
    l->text.append(record->text, record->length);
    if (strstr(record->text, "bytes lost!") != nullptr && strstr(record->text, "in all") == nullptr) l->starts++;
  }
};

constexpr int kSkipChild = 77;

}  // namespace

// A log on a file system that fills up loses only what it counts: a run of
// failed writes says so when it starts and gives the exact total of bytes
// taken and never written when it ends (space came back) or at destroy.
// When space returns, writing goes on at the start of a line, on a line of
// its own: the cut line is ended, the rest of a line whose start was lost
// is dropped (and counted), so no two lines are ever glued together.  A
// 64 KiB tmpfs in a private mount namespace, 40 KiB of it held by a filler
// file that is removed (or not) once the log has failed.
TEST(AsyncFileWriteErrors, FullFileSystemLosesOnlyWhatItCounts) {
  const qortest::ChildRun probe = qortest::RunInChild([] {
    std::thread([] {}).join();
    return 0;
  });
  if (probe.status != 0) GTEST_SKIP() << "needs a thread in the child of a process with threads";
  for (const bool spaceReturns : {true, false}) {
    SCOPED_TRACE(spaceReturns ? "space returns" : "full until destroy");
    TempDir dir;
    const std::string mnt = dir.File("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const std::string logPath = mnt + "/log";
    const std::string copy = dir.File("copy");
    const std::string lines = dir.File("lines");
    const qortest::ChildRun child = qortest::RunInChild([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("qortest", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        return kSkipChild;
      }
      alarm(60);
      WriteAll(mnt + "/filler", std::string(40 * 1024, 'f'), false);
      LostLines lost;
      QorLogSetHandler(&LostLines::Take, &lost);
      QorAsyncFile *log = QorAsyncLogCreate(logPath.c_str());
      if (log == nullptr) return 2;
      long taken = 0;
      int i = 0;
      for (; i < 300; i++) {  // 30 KB: beyond the 24 KiB left
        const int r = QorAsyncLog(log, 1, 0, nullptr, "%s\n", NumberedLine(i).c_str());
        if (r != 100) return 3;
        taken += r;
      }
      if (!qortest::WaitFor([&] { return lost.starts.load() > 0; }, 20000)) return 4;
      if (spaceReturns) unlink((mnt + "/filler").c_str());
      for (; i < 350; i++) {
        const int r = QorAsyncLog(log, 1, 0, nullptr, "%s\n", NumberedLine(i).c_str());
        if (r != 100) return 5;
        taken += r;
      }
      if (QorAsyncLogDestroy(log) != 0) return 6;
      QorLogSetHandler(nullptr, nullptr);
      int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string got = ReadFile(logPath);
      if (fd < 0 || write(fd, got.data(), got.size()) != static_cast<ssize_t>(got.size())) return 7;
      close(fd);
      fd = open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string text = "taken " + std::to_string(taken) + "\n" + lost.text;
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 8;
      close(fd);
      return 0;
    });
    if (child.status == kSkipChild) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    ASSERT_EQ(child.status, 0) << child.out;
    const std::string got = ReadFile(copy);
    const std::string text = ReadFile(lines);
    const long taken = std::stol(text.substr(6));
    // Every piece of the file is a whole line or, ended by a newline the
    // log added (or the end of the file), the start of one: never a line's
    // rest, never two lines in one.
    size_t at = 0;
    long added = 0;
    int whole = 0, lastWhole = -1;
    while (at < got.size()) {
      const size_t nl = got.find('\n', at);
      const std::string piece = got.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      const int n = piece.size() >= 10 && piece.compare(0, 5, "line ") == 0 ? atoi(piece.c_str() + 5) : -1;
      ASSERT_GE(n, 0) << "a piece that starts no line: \"" << piece << "\"";
      const std::string full = NumberedLine(n);
      ASSERT_TRUE(full.compare(0, piece.size(), piece) == 0 && piece.size() <= full.size())
          << "glued or foreign: \"" << piece << "\"";
      if (piece.size() == full.size()) {
        whole++;
        lastWhole = n;
      } else if (nl != std::string::npos) {
        added++;  // a cut line the log ended
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    EXPECT_GT(whole, 0);
    long reported = 0;
    for (const std::string &l : qortest::Lines(text)) {
      const size_t pos = l.find(" bytes lost in all!");
      if (pos == std::string::npos) continue;
      const size_t comma = l.rfind(", ", pos);
      reported += std::stol(l.substr(comma + 2, pos - comma - 2));
    }
    EXPECT_EQ(qortest::Count(text, " bytes lost in all!"), 1) << text;
    EXPECT_EQ(reported, taken - (static_cast<long>(got.size()) - added)) << text;
    if (spaceReturns) {
      EXPECT_EQ(lastWhole, 349) << "the lines written after space returned are in the file";
      EXPECT_EQ(got.substr(got.size() - 100), NumberedLine(349) + "\n");
    }
  }
}

namespace {
std::atomic<int> gSignals{0};
void CountSignal(int) { gSignals++; }
}  // namespace

// A write interrupted by a signal (handler without SA_RESTART) is retried:
// the worker blocks on a full pipe, is interrupted several times, and every
// byte still comes out of the pipe in order.
TEST(AsyncFileWriteErrors, InterruptedWriteIsRetried) {
  TempDir dir;
  const std::string path = dir.File("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  struct sigaction act = {}, old = {};
  act.sa_handler = CountSignal;  // no SA_RESTART: a blocked write returns EINTR
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);

  QorAsyncFile *f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  pid_t worker = -1;
  ASSERT_TRUE(qortest::WaitFor([&] { return (worker = ThreadIdNamed(path.substr(0, 11))) > 0; }, 5000));
  int pipeSize = fcntl(rd, F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  const std::string data = Pattern(static_cast<size_t>(pipeSize) + 8 * 1024);
  ASSERT_EQ(QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  // The pipe fills up; the worker then blocks in write().
  ASSERT_TRUE(qortest::WaitFor(
      [&] {
        int queued = 0;
        return ioctl(rd, FIONREAD, &queued) == 0 && queued >= pipeSize;
      },
      5000));
  for (int i = 0; i < 3; i++) {
    usleep(30000);
    syscall(SYS_tgkill, getpid(), worker, SIGUSR1);
  }
  ASSERT_TRUE(qortest::WaitFor([] { return gSignals.load() >= 3; }, 5000));

  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(rd, buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      usleep(1000);
    }
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost or reordered";
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  close(rd);
  sigaction(SIGUSR1, &old, nullptr);
}

// ---------------------------------------------------------------------------
// Idle workers

namespace {

std::vector<int> TaskIds() {
  std::vector<int> ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ids.push_back(atoi(e->d_name));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Context switches of thread `tid` so far (voluntary and not), -1 if gone.
long Switches(int tid) {
  FILE *fp = fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (fp == nullptr) return -1;
  long total = 0;
  char line[256];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    long n = 0;
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 || sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
      total += n;
    }
  }
  fclose(fp);
  return total;
}

// The read position of this process's descriptor open on `path`, or -1.
long ReadPosition(const std::string &path) {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long pos = -1;
  while (dirent *e = readdir(d)) {
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 || path != target) continue;
    FILE *fp = fopen((std::string("/proc/self/fdinfo/") + e->d_name).c_str(), "r");
    if (fp != nullptr && fscanf(fp, "pos: %ld", &pos) != 1) pos = -1;
    if (fp != nullptr) fclose(fp);
  }
  closedir(d);
  return pos;
}

}  // namespace

// A worker with nothing to do sleeps until there is: a write-mode worker
// with an empty buffer, a read-mode worker whose buffer is full and one
// whose open failed switch (almost) never over a second, where a worker
// that polls switches about ninety times.  The reader, woken by a read
// that takes bytes, fills its buffer again.  Counts, not times: the
// margin is wide.
TEST(AsyncFileIdle, WorkersWithNothingToDoDoNotWakeUp) {
  TempDir dir;
  const std::string content = Pattern(kSmallBuffer + 128 * 1024, 5);
  const std::string readPath = dir.File("full");
  WriteAll(readPath, content, false);
  std::thread([] {}).join();  // a sanitizer's own thread comes with the first one: not ours
  enum Kind { kIdleWriter, kFullReader, kFailedOpen };
  for (const Kind kind : {kIdleWriter, kFullReader, kFailedOpen}) {
    SCOPED_TRACE(kind == kIdleWriter ? "idle writer" : kind == kFullReader ? "full reader" : "failed open");
    const std::vector<int> before = TaskIds();
    QorAsyncFile *f = nullptr;
    const std::string writePath = dir.File("idle");
    if (kind == kIdleWriter) f = Create(writePath, kWrite);
    if (kind == kFullReader) f = Create(readPath, kRead | kAppend);
    if (kind == kFailedOpen) f = Create(dir.File("missing/idle"), kWrite);
    ASSERT_NE(f, nullptr);
    std::vector<int> worker;
    ASSERT_TRUE(qortest::WaitFor(
        [&] {
          const std::vector<int> now = TaskIds();
          worker.clear();
          std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(worker));
          return worker.size() == 1;
        },
        5000));
    if (kind == kIdleWriter) {
      ASSERT_EQ(QorAsyncFileWrite(f, "one line\n", 9), 9);
      ASSERT_TRUE(qortest::WaitFor([&] { return ReadFile(writePath) == "one line\n"; }, 10000));
    }
    if (kind == kFullReader) {  // the buffer is full: the reader stops reading
      long last = -1;
      ASSERT_TRUE(qortest::WaitFor(
          [&] {
            const long pos = ReadPosition(readPath);
            const bool still = pos == last && pos >= kSmallBuffer - 2048;
            last = pos;
            return still;
          },
          20000));
    }
    usleep(100000);  // let the worker settle into its wait
    const long start = Switches(worker[0]);
    usleep(1000000);
    const long spent = Switches(worker[0]) - start;
    EXPECT_GE(start, 0);
    EXPECT_LE(spent, 15) << "context switches of an idle worker in one second";
    if (kind == kFullReader) {
      const long pos = ReadPosition(readPath);
      std::string got(64 * 1024, '\0');
      ASSERT_EQ(QorAsyncFileRead(f, &got[0], static_cast<int>(got.size())), static_cast<int>(got.size()));
      EXPECT_TRUE(got == content.substr(0, got.size()));
      EXPECT_TRUE(qortest::WaitFor([&] { return ReadPosition(readPath) > pos; }, 10000)) << "the reader never woke";
    }
    EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  }
}

// The pace: values out of bounds and unknown handles are refused; an open
// pace (64 KiB per pass, no pause) moves every byte, in order, in both
// directions, and a write notification then carries the larger chunk.
TEST(AsyncFilePace, BoundsAndAnOpenPaceKeepEveryByte) {
  TempDir dir;
  const std::string path = dir.File("paced");
  QorAsyncFile *f = Create(path, kWrite);
  ASSERT_NE(f, nullptr);
  struct Case {
    int bytes, pauseUs, want;
  };
  for (const Case &c : {Case{1023, 1000, -EINVAL}, Case{65537, 0, -EINVAL}, Case{1024, -1, -EINVAL},
                        Case{1024, 1000001, -EINVAL}, Case{1024, 0, 0}, Case{65536, 1000000, 0}, Case{4096, 0, 0}}) {
    EXPECT_EQ(QorAsyncFileSetPace(f, c.bytes, c.pauseUs), c.want) << c.bytes << " bytes, " << c.pauseUs << " us";
  }
  EXPECT_EQ(QorAsyncFileSetPace(nullptr, 1024, 1000), -EINVAL);
  EXPECT_EQ(QorAsyncFileSetPace(f, 65536, 0), 0);
  const std::string data = Pattern(3 * kSmallBuffer + 12345, 9);  // beyond the buffer: the writer waits
  ASSERT_EQ(QorAsyncFileWriteLoop(f, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
  EXPECT_TRUE(ReadFile(path) == data) << "bytes lost or reordered";
  EXPECT_EQ(QorAsyncFileSetPace(f, 1024, 1000), -EINVAL) << "a destroyed file";

  // Read mode: the whole file comes out in order.
  QorAsyncFile *r = Create(path, kRead | kAppend);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(QorAsyncFileSetPace(r, 65536, 0), 0);
  std::string got;
  std::vector<char> buf(100000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    const int n = QorAsyncFileRead(r, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(n, 0);
    if (n == 0) usleep(1000);
    got.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(QorAsyncFileDestroy(r), 0);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  // A full buffer's notification carries the larger chunk.
  Notes notes;
  QorAsyncFile *w = Create(dir.File("noted"), kWrite, 1024, &notes, Notes::Record);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(QorAsyncFileSetPace(w, 65536, 0), 0);
  const std::string big = Pattern(kSmallBuffer + 1, 3);
  EXPECT_LT(QorAsyncFileWrite(w, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  EXPECT_TRUE(qortest::WaitFor([&] { return notes.Count() == 1; }, 10000));
  EXPECT_EQ(QorAsyncFileDestroy(w), 0);
  ASSERT_EQ(notes.Count(), 1);
  EXPECT_GT(notes.chunks[0].size(), 1024u);
  // Whichever chunk the worker wrote first after the write armed it.
  EXPECT_NE(big.find(notes.chunks[0]), std::string::npos);
}

// ---------------------------------------------------------------------------
// Read mode

// A reader never truncates.  Without the append bit it starts at the end
// (sees only what is added); with it, it reads from the start.
TEST(AsyncFileRead, ReaderNeverTruncates) {
  struct Case {
    unsigned flags;
    const char *expect;
  };
  for (const Case &c : {Case{kRead, "new"}, Case{kRead | kAppend, "oldnew"}}) {
    SCOPED_TRACE(c.flags);
    TempDir dir;
    const std::string path = dir.File("read");
    WriteAll(path, "old", false);
    QorAsyncFile *f = Create(path, c.flags);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadFile(path), "old") << "opening a reader must leave the file alone";
    WriteAll(path, "new", true);
    std::string got;
    char buf[64];
    ASSERT_TRUE(qortest::WaitFor(
        [&] {
          int n = QorAsyncFileRead(f, buf, sizeof(buf));
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.size() >= strlen(c.expect);
        },
        5000));
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(QorAsyncFileDestroy(f), 0);
    EXPECT_EQ(ReadFile(path), "oldnew");
  }
}

// A reader follows a file that grows in uneven pieces and gets every byte,
// the last short remainder included.
TEST(AsyncFileRead, ReaderFollowsAGrowingFileToTheLastByte) {
  TempDir dir;
  const std::string path = dir.File("grow");
  const std::string data = Pattern(5000 + 30 * 777 + 3, 9);
  WriteAll(path, data.substr(0, 5000), false);
  QorAsyncFile *f = Create(path, kRead | kAppend);
  ASSERT_NE(f, nullptr);
  std::thread writer([&] {
    for (size_t at = 5000; at < data.size(); at += 777) {
      WriteAll(path, data.substr(at, 777), true);
      usleep(2000);
    }
  });
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    int n = QorAsyncFileRead(f, buf, sizeof(buf));
    ASSERT_GE(n, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      usleep(1000);
    }
  }
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
}

// The read notification: nothing while nobody read short; once after a
// short read, when the worker next puts bytes in; again after the next
// short read.
TEST(AsyncFileRead, NotificationRunsOnceAfterAShortRead) {
  TempDir dir;
  const std::string path = dir.File("rnotify");
  WriteAll(path, "0123456789", false);
  Notes notes;
  QorAsyncFile *f = Create(path, kRead | kAppend, 1024, &notes, nullptr, Notes::Record);
  ASSERT_NE(f, nullptr);
  usleep(50000);  // the worker has read the existing bytes
  EXPECT_EQ(notes.Count(), 0);
  char buf[4096];
  std::string got;
  ASSERT_TRUE(qortest::WaitFor(
      [&] {
        int n = QorAsyncFileRead(f, buf, sizeof(buf));  // short: arms the notification
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() == 10;
      },
      5000));
  EXPECT_EQ(got, "0123456789");
  WriteAll(path, std::string(100, 'x'), true);
  ASSERT_TRUE(qortest::WaitFor([&] { return notes.Count() == 1; }, 5000));
  {
    std::lock_guard<std::mutex> l(notes.mu);
    EXPECT_EQ(notes.chunks[0], std::string(100, 'x'));
    EXPECT_EQ(notes.files[0], f);
  }
  EXPECT_EQ(QorAsyncFileRead(f, buf, sizeof(buf)), 100);  // short again
  usleep(30000);
  EXPECT_EQ(notes.Count(), 1) << "no new bytes, no notification";
  WriteAll(path, "yz", true);
  ASSERT_TRUE(qortest::WaitFor([&] { return notes.Count() == 2; }, 5000));
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
}

// Several readers share one stream: every byte of the file is delivered to
// exactly one of them.
TEST(AsyncFileRead, ReadersShareTheStream) {
  TempDir dir;
  const std::string path = dir.File("share");
  const std::string data = Pattern(200 * 1024 + 11, 3);
  WriteAll(path, data, false);
  QorAsyncFile *f = Create(path, kRead | kAppend);
  ASSERT_NE(f, nullptr);
  std::atomic<long> total{0};
  std::vector<std::vector<long>> hist(4, std::vector<long>(256, 0));
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      char buf[700];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (total.load() < static_cast<long>(data.size()) && std::chrono::steady_clock::now() < deadline) {
        int n = QorAsyncFileRead(f, buf, sizeof(buf));
        for (int i = 0; i < n; i++) hist[static_cast<size_t>(r)][static_cast<unsigned char>(buf[i])]++;
        if (n > 0) {
          total += n;
        } else {
          usleep(500);
        }
      }
    });
  }
  for (auto &t : readers) t.join();
  EXPECT_EQ(total.load(), static_cast<long>(data.size()));
  std::vector<long> want(256, 0), got(256, 0);
  for (char c : data) want[static_cast<unsigned char>(c)]++;
  for (auto &h : hist)
    for (int i = 0; i < 256; i++) got[static_cast<size_t>(i)] += h[static_cast<size_t>(i)];
  EXPECT_EQ(got, want);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
}

// ---------------------------------------------------------------------------
// FIFOs, pipes and terminals

// Write mode on a FIFO: creation does not wait for a reader, and once the
// reader has gone the worker's next write neither kills the application
// (SIGPIPE) nor blocks its destroy.  In a child, which an alarm ends if a
// call blocks.
TEST(AsyncFileSpecial, WriteModeOnAFifoNeitherBlocksNorRaisesSigpipe) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const qortest::ChildRun run = qortest::RunInChild([&] {
    alarm(10);
    QorAsyncFile *f = QorAsyncFileCreate(fifo.c_str(), kWrite, 0644, 1024, nullptr, nullptr, nullptr);
    if (f == nullptr) return 2;
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rd < 0 || QorAsyncFileWriteLoop(f, "first", 5) != 5) return 3;
    std::string got;
    qortest::WaitFor(
        [&] {
          char buf[16];
          const ssize_t n = read(rd, buf, sizeof(buf));
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.size() >= 5;
        },
        5000);
    if (got != "first") return 4;
    close(rd);  // the reader leaves
    if (QorAsyncFileWriteLoop(f, "second", 6) != 6) return 5;
    usleep(100000);  // the worker writes it
    return QorAsyncFileDestroy(f) == 0 ? 0 : 6;
  });
  EXPECT_EQ(run.signal, 0) << "SIGALRM (14): a call blocked; SIGPIPE (13): a write raised it";
  EXPECT_EQ(run.status, 0) << run.out;
}

namespace {
std::atomic<int> gSigpipeBlocked{-1};
int NoteSignalMask(QorAsyncFile *, void *, const void *, int) {
  sigset_t set;
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  gSigpipeBlocked = sigismember(&set, SIGPIPE);
  return 0;
}
}  // namespace

// The worker runs with SIGPIPE blocked, so that a broken pipe is a write
// error and never ends the application; seen from a notification, which
// runs on the worker.
TEST(AsyncFileSpecial, WorkerBlocksSigpipe) {
  TempDir dir;
  QorAsyncFile *f = Create(dir.File("mask"), kWrite, 1024, nullptr, NoteSignalMask);
  ASSERT_NE(f, nullptr);
  gSigpipeBlocked = -1;
  const std::string data = Pattern(kSmallBuffer + 10);
  EXPECT_EQ(QorAsyncFileWrite(f, data.data(), static_cast<int>(data.size())), kSmallBuffer);  // arms the notification
  EXPECT_TRUE(qortest::WaitFor([] { return gSigpipeBlocked.load() != -1; }, 10000));
  EXPECT_EQ(gSigpipeBlocked.load(), 1);
  EXPECT_EQ(QorAsyncFileDestroy(f), 0);
}

// Read mode on a FIFO (no writer yet), a pipe and a terminal: creation
// returns at once, the reader delivers what is written, and with the
// writer idle destroy returns within a second.  A call that blocks is
// freed by the writer, so that the test fails rather than hangs.
TEST(AsyncFileSpecial, ReadModeOnAFifoPipeOrTerminalIsCreatedAndDestroyedPromptly) {
  TempDir dir;
  struct Source {
    std::string path;
    int writer = -1;  // -1: open the path for writing after the creation
    int keep = -1;    // another descriptor to close at the end
  };
  struct Case {
    const char *what;
    const char *needs;  // from the host, when `make` fails
    bool (*make)(const TempDir &dir, Source &s);
  };
  const Case cases[] = {
      {"fifo", "mkfifo in /tmp",
       [](const TempDir &d, Source &s) {
         s.path = d.File("fifo");
         return mkfifo(s.path.c_str(), 0600) == 0;
       }},
      {"pipe", "pipes seen through /proc/self/fd",
       [](const TempDir &, Source &s) {
         int fds[2];
         if (pipe(fds) != 0) return false;
         s.path = "/proc/self/fd/" + std::to_string(fds[0]);
         s.keep = fds[0];
         s.writer = fds[1];
         return true;
       }},
      {"terminal", "pseudo-terminals (/dev/ptmx and /dev/pts)",
       [](const TempDir &, Source &s) {
         const int m = posix_openpt(O_RDWR | O_NOCTTY);
         if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname(m) == nullptr) {
           if (m >= 0) close(m);
           return false;
         }
         s.path = ptsname(m);
         s.writer = m;
         return true;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Source s;
    if (!c.make(dir, s)) {
      printf("skipped the %s case: needs %s\n", c.what, c.needs);
      continue;
    }
    QorAsyncFile *f = nullptr;
    std::atomic<bool> created{false};
    qortest::StdoutCapture quiet;  // the open line; no assertion until it stops
    std::thread creator([&] {
      f = QorAsyncFileCreate(s.path.c_str(), kRead, 0644, 1024, nullptr, nullptr, nullptr);
      created = true;
    });
    const bool prompt = qortest::WaitFor([&] { return created.load(); }, 2000);
    if (s.writer < 0) s.writer = open(s.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    creator.join();
    quiet.Stop();
    EXPECT_TRUE(prompt) << "creation waited for a writer";
    ASSERT_NE(f, nullptr);
    ASSERT_GE(s.writer, 0);

    ASSERT_EQ(write(s.writer, "ping\n", 5), 5);
    std::string got;
    EXPECT_TRUE(qortest::WaitFor(
        [&] {
          char buf[16];
          const int n = QorAsyncFileRead(f, buf, sizeof(buf));
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.size() >= 5;
        },
        5000));
    EXPECT_EQ(got, "ping\n");

    std::atomic<bool> destroyed{false};
    int rc = -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread destroyer([&] {
      rc = QorAsyncFileDestroy(f);
      destroyed = true;
    });
    const bool quick = qortest::WaitFor([&] { return destroyed.load(); }, 1000);
    EXPECT_TRUE(quick) << "destroy waited for input (" << qortest::MsSince(t0) << " ms)";
    while (!destroyed.load()) {  // frees a worker blocked in read()
      if (write(s.writer, "\n", 1) < 0) break;
      usleep(10000);
    }
    destroyer.join();
    EXPECT_EQ(rc, 0);
    close(s.writer);
    if (s.keep >= 0) close(s.keep);
  }
}
