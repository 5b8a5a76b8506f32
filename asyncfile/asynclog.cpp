// asyncfile/asynclog.cpp - asynchronous logs: formatted, time-stamped lines
// appended to an asynchronous file.
//
// The default log.  `alogDef` is created under QorAsyncLogLck and cleared
// under it by QorAsyncLogDestroy *before* the file is destroyed.  A
// null-handle call reads it without the lock, takes a registry reference on
// what it read, and then checks that `alogDef` still holds that value: once
// pinned, the record at that address cannot be freed and reused, so if the
// pointer still names it, it is (or was, an instant ago) the default log.
// Otherwise the call drops the reference and starts again.  A racing destroy
// therefore yields -22 (the file is closing) or the new default, never an
// unrelated file that happens to reuse the address.
//
// A default log whose file could not be opened (/tmp not yet writable at
// boot, say) is replaced by a fresh one on a later null-handle call, at most
// once per retry interval (1 s, doubling up to 64 s while the open keeps
// failing), so the log starts working once its file can be opened without
// every call paying for, and printing, a failed open.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "asyncfile/asyncfile_internal.h"
#include "core/log.h"
#include "core/port.h"
#include "qor/asynclog.h"
#include "qor/time.h"

namespace {

constexpr char kDefaultPath[] = QOR_ASYNC_LOG_DEFAULT_PATH;
constexpr unsigned kLogFlags = QOR_ASYNC_FILE_WRITE | QOR_ASYNC_FILE_APPEND;
constexpr int kLogMode = 0777;
constexpr int kLogBlock = 4096;
constexpr int kMaxLine = QOR_ASYNC_LOG_MAX_LINE;
constexpr size_t kBufSize = kMaxLine + 2;  // room for the text, its terminator, one spare

constexpr uint64_t kRetryFirstUs = 1000000;
constexpr uint64_t kRetryMaxUs = 64000000;

qor::StaticMutex QorAsyncLogLck;
std::atomic<QorAsyncFile *> alogDef{nullptr};
// When a default log with a failed open may next be replaced, and the
// interval after that; both written under QorAsyncLogLck.
std::atomic<uint64_t> alogRetryAtUs{0};
uint64_t alogRetryIntervalUs = kRetryFirstUs;

// Creates the default log if there is none; returns it (null when that
// failed: the next call tries again).  Called with QorAsyncLogLck held.
QorAsyncFile *QorAsyncLogDefaultObjectLocked() {
  QorAsyncFile *h = alogDef.load(std::memory_order_relaxed);
  if (h == nullptr) {
    QOR_LOG_NOTICE("Create Async Log File: (%s)\n", kDefaultPath);
    // A link planted at this fixed name in a world-writable directory is
    // refused, not followed.
    h = qor::AsyncFileCreate(kDefaultPath, kLogFlags, kLogMode, kLogBlock, nullptr, nullptr, nullptr, O_NOFOLLOW);
    QorAsyncFile *held = qor::AsyncFileHold(h);
    if (held != nullptr && qor::AsyncFileOpenFailed(held)) {
      alogRetryAtUs.store(QorUpTicksUs() + alogRetryIntervalUs, std::memory_order_relaxed);
      if (alogRetryIntervalUs < kRetryMaxUs) alogRetryIntervalUs *= 2;
    } else if (held != nullptr) {
      alogRetryIntervalUs = kRetryFirstUs;
    }
    if (held != nullptr) qor::AsyncFileDrop(held);
    alogDef.store(h, std::memory_order_release);
  }
  return h;
}

// `held` is the default log and its open failed: once the retry time has
// come, replaces it with a new default and returns that (held), dropping
// `held`; otherwise returns `held` as it is.
QorAsyncFile *QorAsyncLogRetryFailedDefault(QorAsyncFile *held) {
  if (QorUpTicksUs() < alogRetryAtUs.load(std::memory_order_relaxed)) return held;
  QorAsyncFile *fresh = nullptr;
  {
    qor::StaticMutexLock l(QorAsyncLogLck);
    if (alogDef.load(std::memory_order_relaxed) != held ||
        QorUpTicksUs() < alogRetryAtUs.load(std::memory_order_relaxed)) {
      return held;  // another caller replaced it, or destroyed it, meanwhile
    }
    alogDef.store(nullptr, std::memory_order_release);
    fresh = qor::AsyncFileHold(QorAsyncLogDefaultObjectLocked());
  }
  // As QorAsyncLogDestroy does: cleared first, destroyed outside the lock;
  // destroyed before this call's reference goes, so the address cannot have
  // been reused.  Callers still holding it get -22 from it, as before.
  QorAsyncFileDestroy(held);
  qor::AsyncFileDrop(held);
  return fresh;
}

// The default log with a reference held, or null (see the top of the file).
QorAsyncFile *QorAsyncLogDefaultObject() {
  for (;;) {
    QorAsyncFile *h = alogDef.load(std::memory_order_acquire);
    if (h == nullptr) {
      qor::StaticMutexLock l(QorAsyncLogLck);
      // Under the lock the pointer cannot be cleared, so the file it names
      // has not been destroyed through QorAsyncLogDestroy.
      return qor::AsyncFileHold(QorAsyncLogDefaultObjectLocked());
    }
    QorAsyncFile *held = qor::AsyncFileHold(h);
    if (held == nullptr) {
      if (alogDef.load(std::memory_order_acquire) == h) return nullptr;
      continue;  // destroyed meanwhile: look again
    }
    if (alogDef.load(std::memory_order_acquire) == h) {
      return qor::AsyncFileOpenFailed(held) ? QorAsyncLogRetryFailedDefault(held) : held;
    }
    qor::AsyncFileDrop(held);
  }
}

// Appends the decimal digits of `v`.
size_t PutUnsigned(char *dst, unsigned long v) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) dst[i] = tmp[n - 1 - i];
  return n;
}

// Bounded appender: keeps at most kMaxLine characters.
struct Line {
  char *buf;
  size_t len;
  void Put(const char *s, size_t n) {
    if (len >= static_cast<size_t>(kMaxLine)) return;
    size_t room = static_cast<size_t>(kMaxLine) - len;
    if (n > room) n = room;
    memcpy(buf + len, s, n);
    len += n;
  }
};

}  // namespace

namespace qor {

// "[%s][time:%lu:%03lu]%s" without the printf machinery: this runs on every
// logging caller's thread.
int AsyncLogFrame(char *out, const char *tag, const timespec &ts, const char *msg, size_t msgLen) {
  char num[48];
  memcpy(num, "][time:", 7);
  size_t k = 7;
  k += PutUnsigned(num + k, static_cast<unsigned long>(ts.tv_sec));
  const unsigned long ms = static_cast<unsigned long>(ts.tv_nsec / 1000000);
  num[k++] = ':';
  num[k++] = static_cast<char>('0' + ms / 100 % 10);
  num[k++] = static_cast<char>('0' + ms / 10 % 10);
  num[k++] = static_cast<char>('0' + ms % 10);
  num[k++] = ']';
  Line line{out, 0};
  line.Put("[", 1);
  line.Put(tag, strnlen(tag, static_cast<size_t>(kMaxLine)));
  line.Put(num, k);
  line.Put(msg, msgLen);
  out[line.len] = '\0';
  return static_cast<int>(line.len);
}

}  // namespace qor

QorAsyncFile *QorAsyncLogCreate(const char *path) {
  return QorAsyncFileCreate(path, kLogFlags, kLogMode, kLogBlock, nullptr, nullptr, nullptr);
}

int QorAsyncLogDestroy(QorAsyncFile *log) {
  QorAsyncFile *target = log;
  {
    qor::StaticMutexLock l(QorAsyncLogLck);
    QorAsyncFile *def = alogDef.load(std::memory_order_relaxed);
    if (target == nullptr) target = def;
    // Cleared before the destroy starts, so a null-handle call never picks
    // up this handle again; the next one creates the default anew.
    if (target != nullptr && target == def) alogDef.store(nullptr, std::memory_order_release);
  }
  if (target == nullptr) return -EINVAL;
  return QorAsyncFileDestroy(target);
}

int QorAsyncLog(QorAsyncFile *log, uint32_t level, uint32_t minLevel, const char *tag, const char *format, ...) {
  if (level < minLevel) return 0;  // before anything else: no format, no clock, no lock
  int r;
  int len = 0;
  if (format == nullptr) {
    r = -EINVAL;
  } else {
    char msg[kBufSize];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = qor::AsyncLogFormatFast(msg, format, ap);
    if (n < 0) n = vsnprintf(msg, kMaxLine + 1, format, again);  // what the fast path leaves alone
    va_end(again);
    va_end(ap);
    if (n < 0) return n;  // a format the C library refuses: nothing to write
    // The message is a C string: a NUL written by %c ends it.
    int msgLen = static_cast<int>(strnlen(msg, static_cast<size_t>(n > kMaxLine ? kMaxLine : n)));

    QorAsyncFile *held = log != nullptr ? qor::AsyncFileHold(log) : QorAsyncLogDefaultObject();
    qor::AsyncFileHolder hold(held, qor::AsyncFileHolder::Adopt{});
    const char *text = msg;
    char line[kBufSize];
    len = msgLen;
    if (tag != nullptr) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);  // once, after the message is formatted
      len = qor::AsyncLogFrame(line, tag, ts, msg, static_cast<size_t>(msgLen));
      text = line;
    }
    if (len == 0) {
      r = 0;
    } else if (held == nullptr) {
      r = -EINVAL;
    } else {
      r = qor::AsyncFileWriteLoopHeld(held, text, len);
    }
  }
  if (r != len) QOR_LOG_ERROR("ret %d\n", r);
  return r;
}
