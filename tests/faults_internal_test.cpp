// SPDX-License-Identifier: MIT
// Out of memory and out of threads, on every creation path of the library.
//
// One table holds every path that allocates: a set, a registration, a
// thread, a queue, a cache buffer, an asynchronous file, a log, a server,
// a server client (made directly and for an accepted connection), a
// configuration document, line and write-back, a hash-map growth and key
// copy, a string duplicate.  Each row is walked: allocation 1 fails, then
// allocation 2, and so on, until the creation makes all its allocations and
// succeeds.  Every attempt must give the documented failure result, leave
// the thread and descriptor counts where they were and, where the allocator
// can tell (AddressSanitizer builds), leave the live heap exactly as large
// as before: a record left registered, a registry entry or a lost buffer
// shows up as a difference.  LeakSanitizer checks the same builds at exit.
//
// The walks run twice.  In this process, after one complete creation, so
// that module sets and the C library's caches exist and the heap can be
// compared byte for byte.  And once in a freshly started copy of this
// program, where the first creation of each family also creates its module
// set: failing that allocation must fail the creation cleanly, and the next
// creation must work (and find its records).
//
// The attempts themselves keep nothing allocated of their own and use no
// assertion macros: problems are collected in a fixed buffer (the fixture
// files they write through PutFile give back its strings at once).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "asyncfile/asyncfile_internal.h"
#include "core/alloc.h"
#include "net/net_internal.h"
#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/cachebuffer.h"
#include "qor/config.h"
#include "qor/hashmap.h"
#include "qor/msgqueue.h"
#include "qor/object.h"
#include "qor/server.h"
#include "qor/str.h"
#include "qor/thread.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/files.h"
#include "support/procstat.h"
#include "thread/thread_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define QOR_TEST_EXACT_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_TEST_EXACT_HEAP 1
#endif
#endif
#ifdef QOR_TEST_EXACT_HEAP
// The sanitizer runtime's count of bytes in live allocations.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#ifdef QOR_FAULT_INJECTION

namespace {

// ---------------------------------------------------------------------------
// What an attempt may change: nothing
// ---------------------------------------------------------------------------

// Live heap bytes where the allocator counts them exactly; -1 elsewhere (the
// C library's allocator keeps freed blocks in per-thread caches that its own
// statistics count as in use, so a lost block can hide there).
long LiveHeapBytes() {
#ifdef QOR_TEST_EXACT_HEAP
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return -1;
#endif
}

struct Footprint {
  long heap;
  int threads;
  int fds;
};

Footprint Now() { return {LiveHeapBytes(), qortest::ThreadCount(), qortest::OpenFdCount()}; }

// One attempt of a creation with allocation `n` failing (0: none fails).
class Attempt {
 public:
  explicit Attempt(long n) : n_(n) {}

  // Runs `create` with the nth allocation from now failing; no allocation
  // fails afterwards.  Notes whether the creation got as far as that one.
  template <typename F>
  auto Armed(F create) -> decltype(create()) {
    qor::FaultInjectFailAt(n_);
    auto r = create();
    made_ = qor::AllocCount();
    qor::FaultInjectFailAt(0);
    reached_ = n_ > 0 && made_ >= n_;
    return r;
  }
  // The armed allocation was made, and refused.
  bool Failed() const { return reached_; }
  long Made() const { return made_; }
  long N() const { return n_; }

  void Expect(bool ok, const char *format, ...) __attribute__((format(printf, 3, 4))) {
    if (ok) return;
    va_list ap;
    va_start(ap, format);
    Note(format, ap);
    va_end(ap);
  }
  const char *Problems() const { return problems_; }

 private:
  void Note(const char *format, va_list ap) {
    size_t len = strlen(problems_);
    if (len + 2 >= sizeof(problems_)) return;
    vsnprintf(problems_ + len, sizeof(problems_) - len - 1, format, ap);
    len = strlen(problems_);
    problems_[len] = '\n';
    problems_[len + 1] = '\0';
  }

  long n_;
  long made_ = 0;
  bool reached_ = false;
  char problems_[2048] = {};
};

using AttemptFn = void (*)(Attempt &);

struct Case {
  const char *name;
  AttemptFn run;
};

constexpr long kMaxAllocations = 200;

// Waits for threads of the attempt to be gone (a detached run ends on its
// own), then compares.
void CompareFootprint(Attempt &a, const Footprint &before, bool exactHeap) {
  qortest::WaitFor([&] { return qortest::ThreadCount() == before.threads; }, 5000);
  const Footprint after = Now();
  a.Expect(after.threads == before.threads, "threads %d before, %d after", before.threads, after.threads);
  a.Expect(after.fds == before.fds, "descriptors %d before, %d after", before.fds, after.fds);
  if (exactHeap && before.heap >= 0) {
    a.Expect(after.heap == before.heap, "live heap %ld bytes before, %ld after", before.heap, after.heap);
  }
}

// Walks one row; returns what went wrong ("" when nothing), and the number
// of allocations its creation makes.
std::string Walk(const Case &c, bool exactHeap, long *allocations) {
  std::string problems;
  long n = 1;
  bool done = false;
  for (; n <= kMaxAllocations && !done; n++) {
    Attempt a(n);
    qortest::CaptureStdout([&] {
      const Footprint before = Now();
      c.run(a);
      CompareFootprint(a, before, exactHeap);
    });
    if (a.Problems()[0] != '\0') {
      problems += std::string(c.name) + ", allocation " + std::to_string(n) + " failing:\n" + a.Problems();
    }
    done = !a.Failed();
    if (done) *allocations = a.Made();
  }
  if (!done) problems += std::string(c.name) + ": still failing after " + std::to_string(kMaxAllocations) + "\n";
  return problems;
}

// ---------------------------------------------------------------------------
// Shared fixtures of the rows
// ---------------------------------------------------------------------------

char gDir[64];          // a private directory for the files of the rows
char gFile[128];        // an asynchronous file
char gLog[128];         // a log that holds earlier lines
char gConfig[128];      // a configuration file
int gPort = 0;          // a free TCP port on 127.0.0.1
const char kConfigText[] = "a=1\nb=2\nc=3\n";
const char kLogText[] = "earlier line\n";

std::atomic<int> gRuns{0};
std::atomic<int> gReleases{0};
std::atomic<void *> gSeenContext{nullptr};
int gContext;

int CountRun(QorThread *, void *context) {
  gSeenContext = context;
  gRuns++;
  return 0;
}
void CountRelease(void *) { gReleases++; }

// Whole-file helpers without the heap.
ssize_t ReadFile(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return n;
}
bool FileIs(const char *path, const char *text) {
  char buf[4096];
  return ReadFile(path, buf, sizeof(buf)) >= 0 && strcmp(buf, text) == 0;
}
// No temporary file of a write-back was left in the directory.
bool NoTemporaries() {
  DIR *d = opendir(gDir);
  if (d == nullptr) return false;
  bool none = true;
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, ".qor-config-", 12) == 0) none = false;
  }
  closedir(d);
  return none;
}

bool WaitUntil(bool (*cond)(), int ms) {
  for (int i = 0; i < ms; i++) {
    if (cond()) return true;
    usleep(1000);
  }
  return cond();
}

// True when the other end of `fd` has closed (within `ms`).
bool PeerClosed(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char ch;
  return recv(fd, &ch, 1, MSG_DONTWAIT) == 0;
}

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

void ObjectSet(Attempt &a) {
  QorObjectSet *s = a.Armed([] { return QorObjectSetNew("walk"); });
  if (a.Failed()) a.Expect(s == nullptr, "QorObjectSetNew gave a set");
  if (s != nullptr) a.Expect(QorObjectSetPut(s) == nullptr, "the new set was not freed by its one put");
}

void RegistrationInASet(Attempt &a) {
  static int token;
  QorObjectSet *s = QorObjectSetNew("walk");
  if (s == nullptr) return a.Expect(false, "no set");
  gReleases = 0;
  void *h = a.Armed([&] { return QorObjectNew(s, &token); });
  if (a.Failed()) {
    a.Expect(h == nullptr, "QorObjectNew gave the handle");
    a.Expect(QorObjectGet(s, &token) == nullptr, "the handle is registered");
  } else {
    a.Expect(h == &token, "QorObjectNew failed");
    a.Expect(QorObjectPut(s, &token, CountRelease) == nullptr, "the one put did not release");
    a.Expect(gReleases == 1, "released %d times", gReleases.load());
  }
  // Only the creator's reference is left: the one put frees the set.
  a.Expect(QorObjectSetPut(s) == nullptr, "the set kept references");
}

void RegistrationInTheDefaultSet(Attempt &a) {
  static int token;
  gReleases = 0;
  void *h = a.Armed([] { return QorObjectNew(nullptr, &token); });
  if (a.Failed()) {
    a.Expect(h == nullptr, "QorObjectNew gave the handle");
    a.Expect(QorObjectGet(nullptr, &token) == nullptr, "the handle is registered");
  } else {
    a.Expect(QorObjectPut(nullptr, &token, CountRelease) == nullptr, "the one put did not release");
    a.Expect(gReleases == 1, "released %d times", gReleases.load());
  }
}

// A thread that is created, runs once and is destroyed.
void RunOnceAndDestroy(Attempt &a, QorThread *t) {
  a.Expect(QorThreadStart(t) == 0, "start failed");
  a.Expect(WaitUntil([] { return gRuns.load() == 1; }, 5000), "the loop did not run");
  QorThreadStop(t);
  a.Expect(QorThreadDestroy(t) == 1, "destroy did not release");
}

void Thread(Attempt &a) {
  gRuns = 0;
  QorThread *t = a.Armed([] {
    return QorThreadCreate("walk", QOR_THREAD_ONCE, nullptr, nullptr, nullptr, nullptr, CountRun, nullptr, nullptr);
  });
  if (a.Failed()) a.Expect(t == nullptr, "QorThreadCreate gave a handle");
  if (t != nullptr) RunOnceAndDestroy(a, t);
}

// A managed context that the thread module registers itself.  Documented:
// when that registration fails the record keeps a null context; when the
// record's own registration fails, the context's registration is given
// back (its release runs); either way nothing stays registered.
void ThreadWithContextInTheDefaultSet(Attempt &a) {
  gRuns = 0;
  gReleases = 0;
  gSeenContext = &gRuns;  // neither null nor the context
  QorThread *t = a.Armed([] {
    return QorThreadCreate("walk", QOR_THREAD_ONCE, &gContext, nullptr, CountRelease, nullptr, CountRun, nullptr,
                           nullptr);
  });
  if (t == nullptr) {
    a.Expect(a.Failed(), "QorThreadCreate failed without a failing allocation");
    a.Expect(gReleases <= 1, "context released %d times", gReleases.load());
  } else {
    RunOnceAndDestroy(a, t);
    void *seen = gSeenContext.load();
    a.Expect(seen == &gContext || (a.Failed() && seen == nullptr), "the loop saw context %p", seen);
    a.Expect(gReleases == (seen == &gContext ? 1 : 0), "context released %d times", gReleases.load());
  }
  a.Expect(QorObjectGet(nullptr, &gContext) == nullptr, "the context is still registered");
}

// A managed context in the caller's own set: a failed creation leaves the
// caller's reference as it was and no other.
void ThreadWithContextInTheCallersSet(Attempt &a) {
  QorObjectSet *s = QorObjectSetNew("walk.ctx");
  if (s == nullptr || QorObjectNew(s, &gContext) == nullptr) return a.Expect(false, "no context");
  gRuns = 0;
  gReleases = 0;
  QorThread *t = a.Armed([&] {
    return QorThreadCreate("walk", QOR_THREAD_ONCE, &gContext, s, CountRelease, nullptr, CountRun, nullptr, nullptr);
  });
  if (a.Failed()) a.Expect(t == nullptr, "QorThreadCreate gave a handle");
  if (t != nullptr) {
    RunOnceAndDestroy(a, t);
    a.Expect(gSeenContext.load() == &gContext, "the loop saw another context");
  }
  a.Expect(gReleases == 0, "the caller's context was released under it");
  a.Expect(QorObjectPut(s, &gContext, CountRelease) == nullptr, "references on the context were left");
  a.Expect(gReleases == 1, "context released %d times", gReleases.load());
  QorObjectSetPut(s);
}

void SimpleRunning(Attempt &a) {
  gRuns = 0;
  int rc = a.Armed([] { return QorThreadSimpleRunning("walk", nullptr, nullptr, nullptr, CountRun); });
  a.Expect(rc == -22, "QorThreadSimpleRunning gave %d", rc);
  a.Expect(gRuns == (a.Failed() ? 0 : 1), "the function ran %d times", gRuns.load());
}

void SimpleRunningDetach(Attempt &a) {
  gRuns = 0;
  QorThread *t = a.Armed([] { return QorThreadSimpleRunningDetach("walk", nullptr, nullptr, nullptr, CountRun); });
  if (a.Failed()) {
    a.Expect(t == nullptr, "QorThreadSimpleRunningDetach gave a handle");
    a.Expect(gRuns == 0, "the function ran");
  } else {
    a.Expect(t != nullptr, "no handle");
    a.Expect(WaitUntil([] { return gRuns.load() == 1; }, 5000), "the function did not run");
    // The run releases its record; wait for its end.
    for (int i = 0; i < 5000 && QorThreadIsStop(t) == 0; i++) usleep(1000);
  }
}

void Queue(Attempt &a) {
  QorMessageQueue *q = a.Armed([] { return QorMessageQueueCreate("walk", 7); });
  if (a.Failed()) a.Expect(q == nullptr, "QorMessageQueueCreate gave a handle");
  if (q == nullptr) return;
  uintptr_t m = 0;
  a.Expect(QorMessageQueueSendMsg(q, 42) == 0, "send failed");
  a.Expect(QorMessageQueueReceiveMsg(q, &m, 0) == 0 && m == 42, "receive failed");
  a.Expect(QorMessageQueueDestroy(q) == 0, "destroy did not release");
}

void QueueRecord(Attempt &a) {
  QorMessageQueue *q = a.Armed([] { return QorMessageQueueAllocAndInit("walk", 7); });
  if (a.Failed()) a.Expect(q == nullptr, "QorMessageQueueAllocAndInit gave a record");
  if (q != nullptr) QorMessageQueueRelease(q);
}

void CacheBuffer(Attempt &a) {
  QorCacheBuffer *b = a.Armed([] { return QorCacheBufferCreate(64, 0); });
  if (a.Failed()) a.Expect(b == nullptr, "QorCacheBufferCreate gave a handle");
  if (b == nullptr) return;
  char out[4] = {};
  a.Expect(QorCacheBufferPutData(b, "abc", 3) == 3, "put failed");
  a.Expect(QorCacheBufferGetData(b, out, 3) == 3 && memcmp(out, "abc", 3) == 0, "get failed");
  a.Expect(QorCacheBufferDestroy(b) == 0, "destroy did not release");
}

void AsyncFile(Attempt &a) {
  QorAsyncFile *f = a.Armed([] {
    return QorAsyncFileCreate(gFile, QOR_ASYNC_FILE_WRITE, 0644, 1024, nullptr, nullptr, nullptr);
  });
  if (a.Failed()) a.Expect(f == nullptr, "QorAsyncFileCreate gave a handle");
  if (f == nullptr) return;
  a.Expect(QorAsyncFileWriteLoop(f, "ok\n", 3) == 3, "write failed");
  a.Expect(QorAsyncFileDestroy(f) == 0, "destroy did not release");
  a.Expect(FileIs(gFile, "ok\n"), "the file does not hold what was written");
}

// A log appends: whatever fails, the lines already in the file stay.
void Log(Attempt &a) {
  if (!qortest::PutFile(gLog, kLogText)) return a.Expect(false, "cannot write %s", gLog);
  QorAsyncFile *log = a.Armed([] { return QorAsyncLogCreate(gLog); });
  if (a.Failed()) a.Expect(log == nullptr, "QorAsyncLogCreate gave a handle");
  if (log != nullptr) {
    a.Expect(QorAsyncLog(log, 1, 0, nullptr, "new line\n") == 9, "the line was not written");
    a.Expect(QorAsyncLogDestroy(log) == 0, "destroy did not release");
    a.Expect(FileIs(gLog, "earlier line\nnew line\n"), "the log does not hold both lines");
  } else {
    a.Expect(FileIs(gLog, kLogText), "a failed creation changed the log");
  }
}

// The default log is made by the first null-handle line; a failed creation
// gives -22 and the next line tries again.  (Its file is shared with other
// test programs: the rows that use it hold the same lock as they do.)
void DefaultLog(Attempt &a) {
  struct stat st;
  const off_t size0 = stat(QOR_ASYNC_LOG_DEFAULT_PATH, &st) == 0 ? st.st_size : 0;
  int rc = a.Armed([] { return QorAsyncLog(nullptr, 1, 0, nullptr, "walk\n"); });
  if (a.Failed()) {
    a.Expect(rc == -22, "QorAsyncLog gave %d", rc);
    a.Expect(qor::AsyncLogDestroyDefault() == -22, "a default log exists");
  } else {
    a.Expect(rc == 5, "QorAsyncLog gave %d", rc);
    a.Expect(qor::AsyncLogDestroyDefault() == 0, "destroy did not release");
  }
  const off_t size1 = stat(QOR_ASYNC_LOG_DEFAULT_PATH, &st) == 0 ? st.st_size : 0;
  a.Expect(size1 == size0 + (rc == 5 ? 5 : 0), "the default log went from %ld to %ld bytes",
           static_cast<long>(size0), static_cast<long>(size1));
}

// A server on gPort; when the port has been taken meanwhile (by a peer of
// another test program) and no allocation was refused, on another one.
QorNetServer *CreateServer(long n) {
  QorNetServer *s = QorNetServerCreate(nullptr, nullptr, gPort, "127.0.0.1", 2, nullptr);
  for (int i = 0; i < 5 && s == nullptr && (n <= 0 || qor::AllocCount() < n); i++) {
    gPort = qortest::FreeLoopbackPort();
    s = QorNetServerCreate(nullptr, nullptr, gPort, "127.0.0.1", 2, nullptr);
  }
  return s;
}

void Server(Attempt &a) {
  QorNetServer *s = a.Armed([&] { return CreateServer(a.N()); });
  if (a.Failed()) a.Expect(s == nullptr, "QorNetServerCreate gave a handle");
  if (s == nullptr) return a.Expect(a.Failed(), "QorNetServerCreate failed (port %d)", gPort);
  a.Expect(QorNetServerDestroy(s) == 0, "destroy did not release");
}

void ServerClient(Attempt &a) {
  QorNetServerClient *c =
      a.Armed([] { return QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.11", "10.0.0.1", nullptr); });
  if (a.Failed()) a.Expect(c == nullptr, "QorNetServerClientCreate gave a handle");
  if (c != nullptr) a.Expect(QorNetServerClientDestroy(c) == 0, "destroy did not release");
}

// The client record the listener makes for an accepted connection.  The
// test thread stands in for the listener (no peer connects to the real
// socket meanwhile, so the listener allocates nothing): on failure the
// connection is closed at once, on success the record keeps it open until
// the server goes.
void AcceptedConnection(Attempt &a) {
  QorNetServer *s = CreateServer(0);
  if (s == nullptr) return a.Expect(false, "no server on port %d", gPort);
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return a.Expect(false, "no socket pair");
  sockaddr_storage peer;
  memset(&peer, 0, sizeof(peer));
  sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&peer);
  in->sin_family = AF_INET;
  in->sin_port = htons(40000);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.Armed([&] {
    qor::QorNetServerAdmit(s, sp[0], peer);
    return 0;
  });
  const bool closed = PeerClosed(sp[1], a.Failed() ? 2000 : 100);
  a.Expect(closed == a.Failed(), a.Failed() ? "the refused connection was left open" : "the connection was closed");
  a.Expect(QorNetServerDestroy(s) == 0, "destroy did not release");
  a.Expect(PeerClosed(sp[1], 2000), "the server's release left the connection open");
  close(sp[1]);
}

// Opening reads every line: when any allocation fails the open gives no
// document (as the header promises), never one that lacks lines.
void ConfigOpen(Attempt &a) {
  if (!qortest::PutFile(gConfig, kConfigText)) return a.Expect(false, "cannot write %s", gConfig);
  qor_config *c = a.Armed([] { return qor_config_open(gConfig, 0); });
  if (c == nullptr) return a.Expect(a.Failed(), "qor_config_open failed");
  int entries = 0;
  char key[32], value[32];
  while (qor_config_iterator_str(c, key, sizeof(key), value, sizeof(value)) == 1) entries++;
  a.Expect(!a.Failed(), "a failed allocation gave a document of %d entries", entries);
  a.Expect(entries == 3, "%d entries", entries);
  a.Expect(qor_config_update_str(c, "d", 2, "4", 2) == 0, "update failed");
  const int32_t rc = qor_config_close(&c);
  a.Expect(rc == 0, "close gave %d", rc);
  a.Expect(FileIs(gConfig, "a=1\nb=2\nc=3\nd=4\n"), "the update was not written back");
}

// An update of an existing line or a new one, or an add: a failure leaves
// the document as it was, so close writes nothing.
void ConfigChange(Attempt &a, int32_t (*change)(qor_config *), const char *changed) {
  if (!qortest::PutFile(gConfig, kConfigText)) return a.Expect(false, "cannot write %s", gConfig);
  qor_config *c = qor_config_open(gConfig, 0);
  if (c == nullptr) return a.Expect(false, "cannot open %s", gConfig);
  const int32_t rc = a.Armed([&] { return change(c); });
  char value[32] = {};
  if (a.Failed()) {
    a.Expect(rc == -EINVAL, "the change gave %d", rc);
    a.Expect(qor_config_search_str(c, "b", 1, value, sizeof(value)) == sizeof(value) && strcmp(value, "2") == 0,
             "b is \"%s\"", value);
    a.Expect(qor_config_search_str(c, "z", 1, value, sizeof(value)) == -EINVAL, "z was added");
  } else {
    a.Expect(rc == 0, "the change gave %d", rc);
  }
  // Make the document changed in every case: close must then write exactly
  // what the document holds.
  a.Expect(qor_config_update_str(c, "a", 2, "1", 2) == 0, "update of a failed");
  a.Expect(qor_config_close(&c) == 0, "close failed");
  a.Expect(FileIs(gConfig, a.Failed() ? kConfigText : changed), "the file does not hold the document");
}

void ConfigUpdateLine(Attempt &a) {
  ConfigChange(a, [](qor_config *c) { return qor_config_update_str(c, "b", 2, "9", 2); }, "a=1\nb=9\nc=3\n");
}
void ConfigAppendLine(Attempt &a) {
  ConfigChange(a, [](qor_config *c) { return qor_config_update_str(c, "z", 2, "9", 2); },
               "a=1\nb=2\nc=3\nz=9\n");
}
void ConfigAddLine(Attempt &a) {
  ConfigChange(a, [](qor_config *c) { return qor_config_add_str(c, "z", 2, "9", 2); }, "a=1\nb=2\nc=3\nz=9\n");
}

// Write-back: a failure reports the error, frees the document and leaves
// the file (and the directory) as it was.
void ConfigWriteBack(Attempt &a) {
  if (!qortest::PutFile(gConfig, kConfigText)) return a.Expect(false, "cannot write %s", gConfig);
  qor_config *c = qor_config_open(gConfig, 0);
  if (c == nullptr || qor_config_update_str(c, "b", 2, "9", 2) != 0) return a.Expect(false, "cannot update");
  const int32_t rc = a.Armed([&] { return qor_config_close(&c); });
  a.Expect(c == nullptr, "the document pointer was not cleared");
  if (a.Failed()) {
    a.Expect(rc == -ENOMEM, "close gave %d", rc);
    a.Expect(FileIs(gConfig, kConfigText), "the file changed");
  } else {
    a.Expect(rc == 0, "close gave %d", rc);
    a.Expect(FileIs(gConfig, "a=1\nb=9\nc=3\n"), "the update was not written back");
  }
  a.Expect(NoTemporaries(), "a temporary file was left in %s", gDir);
}

// A put into a half-full map grows the table, then copies the key: either
// failing gives -4 and loses no entry.
void HashmapPut(Attempt &a) {
  hashmap_table *m = hashmap_create();
  char key[16];
  for (int i = 0; i < QOR_HASHMAP_INITIAL_SLOTS / 2; i++) {
    snprintf(key, sizeof(key), "k%d", i);
    hashmap_put(m, key, reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)));
  }
  const int32_t rc = a.Armed([&] { return hashmap_put(m, "one more", nullptr); });
  void *v = nullptr;
  if (a.Failed()) {
    a.Expect(rc == QOR_HASHMAP_NO_MEMORY, "hashmap_put gave %d", rc);
    a.Expect(hashmap_get(m, "one more", &v) == QOR_HASHMAP_NOT_FOUND, "the key is in the map");
    a.Expect(hashmap_size(m) == QOR_HASHMAP_INITIAL_SLOTS / 2, "size %d", hashmap_size(m));
  } else {
    a.Expect(rc == 0, "hashmap_put gave %d", rc);
    a.Expect(hashmap_get(m, "one more", &v) == 0, "the key is missing");
  }
  for (int i = 0; i < QOR_HASHMAP_INITIAL_SLOTS / 2; i++) {
    snprintf(key, sizeof(key), "k%d", i);
    const bool found = hashmap_get(m, key, &v) == 0 && v == reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1));
    a.Expect(found, "entry %s lost", key);
  }
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

void Strdup(Attempt &a) {
  char *s = a.Armed([] { return QorStrdup("abc"); });
  if (a.Failed()) a.Expect(s == nullptr, "QorStrdup gave a copy");
  if (s != nullptr) a.Expect(strcmp(s, "abc") == 0, "the copy is \"%s\"", s);
  free(s);
}

const Case kCases[] = {
    {"object set", ObjectSet},
    {"registration in a set", RegistrationInASet},
    {"registration in the default set", RegistrationInTheDefaultSet},
    {"thread", Thread},
    {"thread, context in the default set", ThreadWithContextInTheDefaultSet},
    {"thread, context in the caller's set", ThreadWithContextInTheCallersSet},
    {"one-shot runner", SimpleRunning},
    {"detached one-shot runner", SimpleRunningDetach},
    {"queue", Queue},
    {"queue record", QueueRecord},
    {"cache buffer", CacheBuffer},
    {"asynchronous file", AsyncFile},
    {"log", Log},
    {"default log", DefaultLog},
    {"server", Server},
    {"server client", ServerClient},
    {"accepted connection", AcceptedConnection},
    {"configuration document", ConfigOpen},
    {"configuration line update", ConfigUpdateLine},
    {"configuration line append", ConfigAppendLine},
    {"configuration line add", ConfigAddLine},
    {"configuration write-back", ConfigWriteBack},
    {"hash map growth and key copy", HashmapPut},
    {"string duplicate", Strdup},
};

// ---------------------------------------------------------------------------
// Set-up shared by both walks
// ---------------------------------------------------------------------------

bool SetUpFixtures() {
  snprintf(gDir, sizeof(gDir), "/tmp/qor-faults-XXXXXX");
  if (mkdtemp(gDir) == nullptr) return false;
  snprintf(gFile, sizeof(gFile), "%s/async", gDir);
  snprintf(gLog, sizeof(gLog), "%s/log", gDir);
  snprintf(gConfig, sizeof(gConfig), "%s/conf", gDir);
  gPort = qortest::FreeLoopbackPort();
  return gPort > 0;
}

void TearDownFixtures() {
  unlink(gFile);
  unlink(gLog);
  unlink(gConfig);
  rmdir(gDir);
}

// Runs every row's walk; returns the problems found.
std::string WalkAll(bool warm, bool exactHeap, std::string *counts) {
  std::string problems;
  for (const Case &c : kCases) {
    if (warm) {
      // One complete creation first: module sets, the C library's caches
      // and the stack cache of threads exist from here on.
      Attempt a(0);
      qortest::CaptureStdout([&] { c.run(a); });
      if (a.Problems()[0] != '\0') problems += std::string(c.name) + ", nothing failing:\n" + a.Problems();
    }
    long allocations = 0;
    problems += Walk(c, exactHeap, &allocations);
    if (counts != nullptr) *counts += std::string(c.name) + ": " + std::to_string(allocations) + " allocations\n";
  }
  return problems;
}

}  // namespace

// Every allocation of every creation fails in turn, after one complete
// creation of each row.
TEST(AllocationFailures, EveryCreationFailsCleanlyAndLeavesNothing) {
  ASSERT_TRUE(SetUpFixtures());
  qortest::DefaultLogAside guard;
  std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
  std::string counts;
  const std::string problems = WalkAll(true, true, &counts);
  TearDownFixtures();
  printf("%s", counts.c_str());
#ifndef QOR_TEST_EXACT_HEAP
  printf("(live heap compared in AddressSanitizer builds only)\n");
#endif
  EXPECT_EQ(problems, "");
}

// The same walks in a fresh copy of this program: each family's first
// creation also makes its module set, and failing that must fail cleanly.
TEST(AllocationFailures, FirstCreationsInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes this program
  EXPECT_EXIT(
      {
        std::string problems = "no fixtures\n";
        if (SetUpFixtures()) {
          qortest::DefaultLogAside guard;
          std::thread([] {}).join();
          problems = WalkAll(false, false, nullptr);
        }
        TearDownFixtures();
        fprintf(stderr, "%s", problems.c_str());
        fflush(stderr);
        exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A registry whose table can no longer grow (each growth's allocation
// fails) keeps registering into the table it has, until one slot is left:
// its probes need a free slot to end, and dropping an entry from a full
// table would search for one for ever, holding the registry mutex.  Run in a
// fresh copy of this program, under an alarm, so a hang fails the test.
TEST(AllocationFailures, RegistryWhoseTableCannotGrowStaysUsable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        static char handles[1 << 16];
        constexpr int kMax = static_cast<int>(sizeof(handles));
        QorObjectSet *set = QorObjectSetNew("nogrowth");
        qor::FaultInjectFailOptional(true);
        int n = 0;
        while (n < kMax && QorObjectNew(set, &handles[n]) == &handles[n]) n++;
        int bad = n > 0 && n < kMax ? 0 : 1;
        for (int i = 0; i < n; i++) {
          if (QorObjectGet(set, &handles[i]) != &handles[i]) bad++;
          QorObjectPut(set, &handles[i], nullptr);
        }
        if (QorObjectGet(set, &handles[n]) != nullptr) bad++;  // a miss ends too
        for (int i = 0; i < n; i++) {
          if (QorObjectPut(set, &handles[i], nullptr) != nullptr) bad++;
          if (QorObjectGet(set, &handles[i]) != nullptr) bad++;
        }
        if (QorObjectNew(set, &handles[0]) != &handles[0]) bad++;
        fprintf(stderr, "registered %d, %d wrong\n", n, bad);
        exit(bad == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "registered [0-9]+, 0 wrong");
}

// ---------------------------------------------------------------------------
// System threads that cannot be had
// ---------------------------------------------------------------------------

namespace {

struct ThreadCase {
  const char *name;
  AttemptFn run;  // one attempt with the next system thread creation failing
};

void AsyncFileWithoutWorker(Attempt &a) {
  QorAsyncFile *f = QorAsyncFileCreate(gFile, QOR_ASYNC_FILE_WRITE | QOR_ASYNC_FILE_APPEND, 0644, 1024, nullptr,
                                       nullptr, nullptr);
  a.Expect(f == nullptr, "QorAsyncFileCreate gave a file without a worker");
  if (f != nullptr) QorAsyncFileDestroy(f);
}

void LogWithoutWorker(Attempt &a) {
  if (!qortest::PutFile(gLog, kLogText)) return a.Expect(false, "cannot write %s", gLog);
  QorAsyncFile *log = QorAsyncLogCreate(gLog);
  a.Expect(log == nullptr, "QorAsyncLogCreate gave a log without a worker");
  if (log != nullptr) QorAsyncLogDestroy(log);
  a.Expect(FileIs(gLog, kLogText), "the log changed");
}

void DefaultLogWithoutWorker(Attempt &a) {
  unlink(QOR_ASYNC_LOG_DEFAULT_PATH);
  const int rc = QorAsyncLog(nullptr, 1, 0, nullptr, "lost\n");
  a.Expect(rc == -22, "QorAsyncLog gave %d", rc);
  a.Expect(qor::AsyncLogDestroyDefault() == -22, "a default log exists");
  qor::ThreadFailNextCreations(0, 0);
  a.Expect(QorAsyncLog(nullptr, 1, 0, nullptr, "kept\n") == 5, "the next line did not make the log");
  a.Expect(qor::AsyncLogDestroyDefault() == 0, "destroy did not release");
  a.Expect(FileIs(QOR_ASYNC_LOG_DEFAULT_PATH, "kept\n"), "the default log holds another text");
  unlink(QOR_ASYNC_LOG_DEFAULT_PATH);
}

void ServerWithoutListener(Attempt &a) {
  QorNetServer *s = QorNetServerCreate(nullptr, nullptr, gPort, "127.0.0.1", 2, nullptr);
  a.Expect(s == nullptr, "QorNetServerCreate gave a server without a listener");
  if (s != nullptr) QorNetServerDestroy(s);
}

void ThreadStart(Attempt &a) {
  gRuns = 0;
  QorThread *t = QorThreadCreate("nostart", QOR_THREAD_ONCE, nullptr, nullptr, nullptr, nullptr, CountRun, nullptr,
                                 nullptr);
  const int rc = QorThreadStart(t);
  a.Expect(rc == -EAGAIN, "QorThreadStart gave %d", rc);
  a.Expect(QorThreadIsStop(t) == 1 && QorThreadIsRunning(t) == 0, "the record is not idle");
  a.Expect(QorThreadDestroy(t) == 1, "destroy did not release");
  a.Expect(gRuns == 0, "the loop ran");
}

const ThreadCase kThreadCases[] = {
    {"thread start", ThreadStart},
    {"asynchronous file", AsyncFileWithoutWorker},
    {"log", LogWithoutWorker},
    {"default log", DefaultLogWithoutWorker},
    {"server", ServerWithoutListener},
};

}  // namespace

TEST(ThreadCreationFailures, CreationsThatNeedAThreadFailCleanly) {
  ASSERT_TRUE(SetUpFixtures());
  qortest::DefaultLogAside guard;
  std::thread([] {}).join();
  // One complete creation of each kind first (module sets, caches).
  for (AttemptFn warm : {AsyncFile, Log, DefaultLog, Server, Thread}) {
    Attempt a(0);
    qortest::CaptureStdout([&] { warm(a); });
  }
  std::string problems;
  for (const ThreadCase &c : kThreadCases) {
    Attempt a(0);
    qortest::CaptureStdout([&] {
      const Footprint before = Now();
      qor::ThreadFailNextCreations(1, EAGAIN);
      c.run(a);
      qor::ThreadFailNextCreations(0, 0);
      CompareFootprint(a, before, true);
    });
    if (a.Problems()[0] != '\0') problems += std::string(c.name) + ":\n" + a.Problems();
  }
  TearDownFixtures();
  EXPECT_EQ(problems, "");
}

#else

TEST(AllocationFailures, NeedsFaultInjection) { GTEST_SKIP() << "built without QOR_FAULT_INJECTION"; }

#endif  // QOR_FAULT_INJECTION
