// SPDX-License-Identifier: MIT
// asyncfile/asynclog.cpp - asynchronous logs: formatted, time-stamped lines
// appended to an asynchronous file.
//
// The default log.  `alogDef` is set under QorAsyncLogLck and cleared under
// it *before* the file is destroyed.  A null-handle call reads it without
// the lock, takes a registry reference on what it read, and then checks
// that `alogDef` still holds that value: once pinned, the record at that
// address cannot be freed and reused, so if the pointer still names it, it
// is (or was, an instant ago) the default log.  Otherwise the call drops the
// reference and starts again.  A racing destroy therefore yields -EINVAL
// (the file is closing) or the new default, never an unrelated file that
// happens to reuse the address.
//
// Creation never opens the file under QorAsyncLogLck: one caller marks the
// creation as its own under the lock (`alogCreating`) and opens outside it;
// other null-handle callers wait for it.  The open does not block (a FIFO
// at the path), accepts only a regular file, and follows a link only when
// root or the effective user owns it: anything else is a failed open.
//
// A log whose file could not be opened (/tmp not yet writable at boot, no
// descriptor left) has its worker try the open again, 1 s later and then at
// doubling intervals up to 4 s (kAsyncFileRetryOpen), so it starts working
// once the file can be opened; no caller pays for the tries.  Meanwhile its
// lines fail with -EINVAL, and only the first of them prints the "ret"
// line: one line per outage, not one per call.
//
// Nobody owns the default log, so nobody destroys it: when the process that
// made it exits normally, a destructor function drains it (every line
// reported as taken reaches the file), without pausing between chunks.
//
// A forked child inherits the default log's record but not its worker: a
// line put there would never be written.  Fork handlers (registered with
// the first default log) hold QorAsyncLogLck across the fork, and the child
// forgets the inherited default (its record and buffered bytes are the
// parent's, which the parent writes) so that its next null-handle call
// makes one of its own, appending to the same file.  QorAsyncLogLck is a
// leaf, as the registry mutex is (core/object.cpp): nothing under it calls
// the registry or runs application code, so the two prepare handlers may
// run in either order.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "asyncfile/asyncfile_internal.h"
#include "asyncfile/logtext.h"
#include "core/log.h"
#include "core/port.h"
#include "qor/asynclog.h"

namespace {

constexpr char kDefaultPath[] = QOR_ASYNC_LOG_DEFAULT_PATH;
// The default log's path: kDefaultPath, or a test's private file.
std::atomic<const char *> alogPath{kDefaultPath};
constexpr unsigned kLogFlags = QOR_ASYNC_FILE_WRITE | QOR_ASYNC_FILE_APPEND;
constexpr int kLogMode = 0666;  // a log is data: never executable
constexpr int kLogBlock = 4096;
constexpr int kMaxLine = QOR_ASYNC_LOG_MAX_LINE;
constexpr size_t kBufSize = kMaxLine + 2;  // room for the text, its terminator, one spare

constexpr useconds_t kCreateWaitUs = 1000;  // a caller waiting for another's creation
constexpr uint64_t kExitStallUs = 2000000;  // the exit drain gives up after this long without progress
constexpr unsigned kDefaultOpen =
    qor::kAsyncFileTrustedLinks | qor::kAsyncFileRegularOnly | qor::kAsyncFileLines | qor::kAsyncFileRetryOpen;

qor::StaticMutex QorAsyncLogLck;
std::atomic<QorAsyncFile *> alogDef{nullptr};
// A caller is creating the default log.
bool alogCreating QOR_GUARDED_BY(QorAsyncLogLck) = false;
// The process that created the default log (a forked child has its record
// but not its worker, and must not drain it).
std::atomic<pid_t> alogPid{0};
// The fork handlers are registered once, with the first default log.
pthread_once_t alogForkOnce = PTHREAD_ONCE_INIT;

void QorAsyncLogBeforeFork() QOR_ACQUIRE(QorAsyncLogLck) { QorAsyncLogLck.Lock(); }
void QorAsyncLogAfterForkParent() QOR_RELEASE(QorAsyncLogLck) { QorAsyncLogLck.Unlock(); }
// The child's one thread: the inherited default is left alone, never
// drained, destroyed or written (its worker exists in the parent only).
void QorAsyncLogAfterForkChild() QOR_RELEASE(QorAsyncLogLck) {
  alogDef.store(nullptr, std::memory_order_relaxed);
  alogCreating = false;  // a creation under way in the parent goes on there only
  QorAsyncLogLck.Unlock();
}
void QorAsyncLogRegisterForkHandlers() {
  (void)pthread_atfork(QorAsyncLogBeforeFork, QorAsyncLogAfterForkParent, QorAsyncLogAfterForkChild);
}

// Creates a default log and installs it (none when the creation failed).
// The caller has set `alogCreating` under the lock; this clears it.
void QorAsyncLogCreateDefault() {
  const char *path = alogPath.load(std::memory_order_relaxed);
  pthread_once(&alogForkOnce, QorAsyncLogRegisterForkHandlers);
  QOR_LOG_NOTICE_AS(LOG_INFO, "Create Async Log File: (%s)\n", path);
  QorAsyncFile *h = qor::AsyncFileCreate(path, kLogFlags, kLogMode, kLogBlock, nullptr, nullptr, nullptr, kDefaultOpen);
  qor::StaticMutexLock l(QorAsyncLogLck);
  alogPid.store(getpid(), std::memory_order_relaxed);
  alogDef.store(h, std::memory_order_release);
  alogCreating = false;
}

// The default log's handle, created on first use (null when that failed:
// a later call tries again).  Not pinned: the caller takes a reference and
// checks that `alogDef` still names it.  Creates it, or waits for the
// caller that is creating it.
QorAsyncFile *QorAsyncLogDefaultObject() {
  QorAsyncFile *h = alogDef.load(std::memory_order_acquire);
  if (h != nullptr) return h;
  for (;;) {
    {
      qor::StaticMutexLock l(QorAsyncLogLck);
      h = alogDef.load(std::memory_order_relaxed);
      if (h != nullptr) return h;
      if (!alogCreating) {
        alogCreating = true;
        break;
      }
    }
    usleep(kCreateWaitUs);  // the creator's open does not block
  }
  QorAsyncLogCreateDefault();
  return alogDef.load(std::memory_order_acquire);
}

// Runs when the process exits normally (return from main, exit() on any
// thread) and when the library is unloaded: the default log's lines reach
// its file.  Runs after the application's atexit handlers, so their lines
// are drained too.  Not a constructor: nothing runs at load time.
__attribute__((destructor)) void QorAsyncLogDrainAtExit() {
  QorAsyncFile *h = alogDef.load(std::memory_order_acquire);
  if (h == nullptr || alogPid.load(std::memory_order_relaxed) != getpid()) return;
  qor::AsyncFileRef ref(h);
  if (ref && alogDef.load(std::memory_order_acquire) == h) qor::AsyncFileDrainForExit(ref.get(), kExitStallUs);
}

}  // namespace

namespace qor {

// "[%s][time:%lu:%03lu]%s" without the printf machinery: this runs on every
// logging caller's thread.
int AsyncLogFrame(char *out, const char *tag, const timespec &ts, const char *msg, size_t msgLen) {
  char num[48];
  memcpy(num, "][time:", 8);  // with its terminator (overwritten next), room for 48
  size_t k = 7;
  k += LogDigits(num + k, static_cast<unsigned long>(ts.tv_sec), 10, false);
  const unsigned long ms = static_cast<unsigned long>(ts.tv_nsec / 1000000);
  num[k++] = ':';
  num[k++] = static_cast<char>('0' + ms / 100 % 10);
  num[k++] = static_cast<char>('0' + ms / 10 % 10);
  num[k++] = static_cast<char>('0' + ms % 10);
  num[k++] = ']';
  LogText line{out, 0};
  line.Put("[", 1);
  line.Put(tag, strnlen(tag, static_cast<size_t>(kMaxLine)));
  line.Put(num, k);
  line.Put(msg, msgLen);
  out[line.len] = '\0';
  return static_cast<int>(line.len);
}

#if QOR_TEST_HOOKS_ON
void AsyncLogUseDefaultPath(const char *path) {
  qor::StaticMutexLock l(QorAsyncLogLck);
  alogPath.store(path != nullptr ? path : kDefaultPath, std::memory_order_relaxed);
}

int AsyncLogDestroyDefault() {
  QorAsyncFile *def = nullptr;
  {
    qor::StaticMutexLock l(QorAsyncLogLck);
    def = alogDef.exchange(nullptr, std::memory_order_acq_rel);
  }
  return def != nullptr ? QorAsyncFileDestroy(def) : -EINVAL;
}
#endif

}  // namespace qor

QorAsyncFile *QorAsyncLogCreate(const char *path) {
  return qor::AsyncFileCreate(path, kLogFlags, kLogMode, kLogBlock, nullptr, nullptr, nullptr,
                              qor::kAsyncFileLines | qor::kAsyncFileRetryOpen);
}

int QorAsyncLogDestroy(QorAsyncFile *log) {
  // A null handle names no log: a cleanup after a failed QorAsyncLogCreate
  // must not take the default log away from its other users.
  if (log == nullptr) return -EINVAL;
  {
    qor::StaticMutexLock l(QorAsyncLogLck);
    // Cleared before the destroy starts, so a null-handle call never picks
    // up this handle again; the next one creates the default anew.
    if (alogDef.load(std::memory_order_relaxed) == log) alogDef.store(nullptr, std::memory_order_release);
  }
  return QorAsyncFileDestroy(log);
}

namespace {

// Frames the message (a null tag: the message alone) and puts it into
// `held`, a log the caller holds (null: there is none, -EINVAL); `len`
// gets the framed length.  `*quiet` is set for a failure that needs no
// "ret" line: a log whose file is not open, after its first.
int QorAsyncLogPut(QorAsyncFile *held, const char *tag, const char *msg, int msgLen, int *len, bool *quiet) {
  const char *text = msg;
  char line[kBufSize];
  *len = msgLen;
  if (tag != nullptr) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // once, after the message is formatted
    *len = qor::AsyncLogFrame(line, tag, ts, msg, static_cast<size_t>(msgLen));
    text = line;
  }
  if (*len == 0) return 0;
  if (held == nullptr) return -EINVAL;
  const int r = qor::AsyncFileWriteLoopHeld(held, text, *len);
  *quiet = r == -EINVAL && qor::AsyncFileOpenFailed(held) && !qor::AsyncFileReportOpenFailure(held);
  return r;
}

// QorAsyncLogPut on the default log, pinned as the top of the file says;
// creates it on first use (at most one creation per call).
int QorAsyncLogPutDefault(const char *tag, const char *msg, int msgLen, int *len, bool *quiet) {
  bool created = false;
  for (;;) {
    QorAsyncFile *h = alogDef.load(std::memory_order_acquire);
    if (h == nullptr && !created) {
      h = QorAsyncLogDefaultObject();
      created = true;
    }
    if (h == nullptr) return QorAsyncLogPut(nullptr, tag, msg, msgLen, len, quiet);
    qor::AsyncFileRef ref(h);
    if (!ref) {
      if (alogDef.load(std::memory_order_acquire) == h) return QorAsyncLogPut(nullptr, tag, msg, msgLen, len, quiet);
      continue;  // destroyed meanwhile: look again
    }
    if (alogDef.load(std::memory_order_acquire) != h) continue;  // that address is another file's now
    return QorAsyncLogPut(ref.get(), tag, msg, msgLen, len, quiet);
  }
}

}  // namespace

int QorAsyncLog(QorAsyncFile *log, uint32_t level, uint32_t minLevel, const char *tag, const char *format, ...) {
  if (level < minLevel) return 0;  // before anything else: no format, no clock, no lock
  int r;
  int len = 0;
  bool quiet = false;
  if (format == nullptr) {
    r = -EINVAL;
  } else {
    char msg[kBufSize];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = qor::AsyncLogFormatFast(msg, format, ap);
    if (n < 0) {
      // What the fast path leaves alone.  Where the C library fails (a wide
      // character the locale cannot encode), the text formatted so far is
      // the message: the buffer is zero-filled first, so it is terminated.
      memset(msg, 0, sizeof(msg));
      n = vsnprintf(msg, kMaxLine + 1, format, again);
      if (n < 0) n = static_cast<int>(strnlen(msg, static_cast<size_t>(kMaxLine)));
    }
    va_end(again);
    va_end(ap);
    // The message is a C string: a NUL written by %c ends it.
    int msgLen = static_cast<int>(strnlen(msg, static_cast<size_t>(n > kMaxLine ? kMaxLine : n)));
    if (log != nullptr) {
      const qor::AsyncFileRef ref(log);
      r = QorAsyncLogPut(ref.get(), tag, msg, msgLen, &len, &quiet);
    } else {
      r = QorAsyncLogPutDefault(tag, msg, msgLen, &len, &quiet);
    }
  }
  if (r != len && !quiet) QOR_LOG_ERROR("ret %d\n", r);
  return r;
}
