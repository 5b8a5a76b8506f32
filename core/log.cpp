// SPDX-License-Identifier: MIT
// core/log.cpp - the diagnostic line printer and the application's hooks on
// it (qor/log.h): the printed levels and an optional line handler.
//
// The default path is the 1.0 printer unchanged: one printf per line, so
// stdout's own lock keeps concurrent lines whole, and no lock of ours.  With a
// handler installed each line is delivered under the handler lock held for
// reading, which is what lets QorLogSetHandler() (writer) promise that the old
// handler has left when it returns.  Lock order: docs/ARCHITECTURE.md,
// "Global state".  Nothing is taken while the handler lock is held, except
// by the handler (which must not call back into the library; a switch made
// inside it first gives up this thread's holds).
#include "core/log.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "core/port.h"

namespace qor {
namespace {

// Read on every message without a lock; a change may be seen a line late.
std::atomic<uint32_t> gLevels{QOR_LOG_LEVELS_DEFAULT};
std::atomic<int32_t> gSeverity{LOG_DEBUG};  // the least urgent severity kept
// True while a handler may be installed: the fast path skips the lock.
std::atomic<bool> gRouted{false};
StaticRwLock gHandlerLock;
QorLogHandler gHandler QOR_GUARDED_BY(gHandlerLock) = nullptr;
void *gContext QOR_GUARDED_BY(gHandlerLock) = nullptr;
// The default rwlock lets a reader in past a waiting writer, so threads whose
// lines overlap without a gap (a slow handler, busy printers) would keep
// QorLogSetHandler() out for ever.  A switch therefore holds this gate from
// before it asks for the write lock until it is done, and counts itself in
// gSwitching; a new line that sees a switch under way waits at the gate
// instead of joining the readers, so the writer waits only for the lines
// already inside.  A line printed from inside a handler (a nested reader,
// tDelivering) passes by: it would wait for the writer, which waits for it.
std::atomic<int> gSwitching{0};
StaticMutex gSwitchGate;
__attribute__((tls_model("initial-exec"))) thread_local int tDelivering = 0;
// A switch that holds the handler lock says so in gWriting (set once it has
// the lock, cleared before it lets go), after it noted what it installs.
std::atomic<bool> gWriting{false};
QorLogHandler gNextHandler QOR_GUARDED_BY(gSwitchGate) = nullptr;
void *gNextContext QOR_GUARDED_BY(gSwitchGate) = nullptr;
// A forked child has none of the parent's threads, so no switch is under way
// in it and no other thread is inside a handler: its gate is freed, its
// count cleared, and its handler lock freed and held again for the forking
// thread's own deliveries (a fork from inside a handler, which returns
// into them).  A switch that held the lock at the fork may have left its
// stores half done: the child completes it.  No prepare handler: the
// handler lock has the application's handlers under it, and a fork waiting
// for them could wait for itself.  Registered by the first switch, the
// first that can leave the gate or the lock held.
pthread_once_t gForkOnce = PTHREAD_ONCE_INIT;
void AfterForkChild() QOR_NO_THREAD_SAFETY_ANALYSIS {
  gSwitching.store(0, std::memory_order_relaxed);
  gSwitchGate.ResetInChild();
  if (gWriting.load(std::memory_order_relaxed)) {
    gHandler = gNextHandler;
    gContext = gNextContext;
    gRouted.store(gHandler != nullptr, std::memory_order_relaxed);
    gWriting.store(false, std::memory_order_relaxed);
  }
  gHandlerLock.ResetInChild();
  for (int i = 0; i < tDelivering; i++) gHandlerLock.ReadLock();
}
void RegisterForkHandler() { (void)pthread_atfork(nullptr, nullptr, AfterForkChild); }

constexpr size_t kBufSize = 4096;  // the message buffer; 4094 characters kept
constexpr size_t kStampMax = 96;   // room for "[tag][time:s:mmm]" with a short tag

inline bool Printed(QorLogLevel level, int severity) {
  return (gLevels.load(std::memory_order_relaxed) & QOR_LOG_LEVEL_BIT(level)) != 0 &&
         severity <= gSeverity.load(std::memory_order_relaxed);
}

// The severity of a Log() mask's level, for callers that name none.
int LevelSeverity(int level) {
  switch (level) {
    case QOR_LOG_LEVEL_ERROR:
      return LOG_ERR;
    case QOR_LOG_LEVEL_WARN:
      return LOG_WARNING;
    case QOR_LOG_LEVEL_NOTICE:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

// Whether a message holds anything a reader would see.
bool Visible(const char *s) {
  for (; *s != '\0'; s++) {
    if (!isspace(static_cast<unsigned char>(*s))) return true;
  }
  return false;
}

// Level of a Log() mask: bit 31 is ERROR (raw without tag), else the first
// of WARN, NOTICE, INFO; -1 when no level bit is set.
int MaskLevel(uint32_t mask, const char *tag) {
  if (mask & kLogError) return tag == nullptr ? QOR_LOG_LEVEL_RAW : QOR_LOG_LEVEL_ERROR;
  if (mask & kLogWarn) return QOR_LOG_LEVEL_WARN;
  if (mask & kLogNotice) return QOR_LOG_LEVEL_NOTICE;
  if (mask & kLogInfo) return QOR_LOG_LEVEL_INFO;
  return -1;
}

// Hands the line to the handler when one is installed; false means "print it".
bool Deliver(QorLogLevel level, int severity, const char *function, int line, const char *message, const char *text,
             size_t len, int *rc) {
  if (!gRouted.load(std::memory_order_acquire)) return false;
  if (tDelivering == 0 && gSwitching.load(std::memory_order_acquire) != 0) {
    gSwitchGate.Lock();
    gSwitchGate.Unlock();
  }
  gHandlerLock.ReadLock();
  QorLogHandler h = gHandler;
  if (h != nullptr) {
    QorLogRecord r;
    r.level = level;
    r.function = function;
    r.line = line;
    r.message = message;
    r.text = text;
    r.length = len;
    r.severity = severity;
    tDelivering++;
    h(&r, gContext);
    tDelivering--;
    *rc = static_cast<int>(len);
  }
  gHandlerLock.Unlock();
  return h != nullptr;
}

// "[tag][time:s:mmm]" into `out`; its length (cut to the room there is).
size_t Stamp(char *out, size_t room, const char *tag) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int n = snprintf(out, room, "[%s][time:%lu:%03lu]", tag, static_cast<unsigned long>(ts.tv_sec),
                   static_cast<unsigned long>(ts.tv_nsec / 1000000));
  if (n < 0) return 0;
  return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

#ifdef QOR_FAULT_INJECTION
std::atomic<void (*)()> gHookInsideSwitch{nullptr};
#endif

}  // namespace

#ifdef QOR_FAULT_INJECTION
void LogHookInsideSwitch(void (*fn)()) { gHookInsideSwitch.store(fn); }
#endif

namespace {

int LogLevelled(int level, int severity, const char *tag, const char *format, va_list ap) {
  char buf[kBufSize];
  memset(buf, 0, sizeof(buf));
  vsnprintf(buf, sizeof(buf) - 1, format, ap);
  int rc = 0;
  if (tag == nullptr) {
    if (Deliver(static_cast<QorLogLevel>(level), severity, nullptr, 0, buf, buf, strlen(buf), &rc)) return rc;
    return printf("%s", buf);
  }
  if (gRouted.load(std::memory_order_acquire)) {
    char line[kStampMax + kBufSize];
    size_t s = Stamp(line, kStampMax, tag);
    size_t n = strlen(buf);
    memcpy(line + s, buf, n + 1);
    if (Deliver(static_cast<QorLogLevel>(level), severity, nullptr, 0, buf, line, s + n, &rc)) return rc;
    return printf("%s", line);
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // One printf per line: stdout's own lock keeps concurrent lines whole.
  return printf("[%s][time:%lu:%03lu]%s", tag, static_cast<unsigned long>(ts.tv_sec),
                static_cast<unsigned long>(ts.tv_nsec / 1000000), buf);
}

}  // namespace

int LogV(uint32_t mask, const char *tag, const char *format, va_list ap) {
  int level = MaskLevel(mask, tag);
  if (level < 0) return 0;
  int severity = LevelSeverity(level);
  if (!Printed(static_cast<QorLogLevel>(level), severity)) return 0;
  return LogLevelled(level, severity, tag, format, ap);
}

int Log(uint32_t mask, const char *tag, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = LogV(mask, tag, format, ap);
  va_end(ap);
  return rc;
}

int LogAs(int severity, uint32_t mask, const char *tag, const char *format, ...) {
  int level = MaskLevel(mask, tag);
  if (level < 0 || !Printed(static_cast<QorLogLevel>(level), severity)) return 0;
  va_list ap;
  va_start(ap, format);
  int rc = LogLevelled(level, severity, tag, format, ap);
  va_end(ap);
  return rc;
}

int LogAt(QorLogLevel level, int severity, const char *function, int line, const char *pre, const char *post,
          const char *format, ...) {
  if (!Printed(level, severity)) return 0;
  char msg[kBufSize];
  memset(msg, 0, sizeof(msg));
  va_list ap;
  va_start(ap, format);
  int full = vsnprintf(msg, sizeof(msg) - 1, format, ap);
  va_end(ap);
  size_t mlen = strlen(msg);

  // The line as the one combined format gave it: pre, head, message, post,
  // the whole cut to 4094 characters.  A NUL inside the message ended the
  // printed text there, so the suffix is dropped then.
  char out[kStampMax + kBufSize];
  size_t s = Stamp(out, kStampMax, "QOR");
  char *body = out + s;
  const size_t cap = kBufSize - 2;  // characters kept of the body
  int h = snprintf(body, kBufSize - 1, "%s[%15s][%04d]", pre, function, line);
  size_t n = h < 0 ? 0 : (static_cast<size_t>(h) < cap ? static_cast<size_t>(h) : cap);
  size_t take = mlen < cap - n ? mlen : cap - n;
  memcpy(body + n, msg, take);
  n += take;
  if (full >= 0 && static_cast<size_t>(full) == mlen) {
    size_t plen = strlen(post);
    size_t ptake = plen < cap - n ? plen : cap - n;
    memcpy(body + n, post, ptake);
    n += ptake;
  }
  body[n] = '\0';

  int rc = 0;
  // Nothing to read (QorThreadGetName's "\n"): stdout keeps its line, a
  // handler gets no empty record.
  if (gRouted.load(std::memory_order_acquire) && !Visible(msg)) return 0;
  if (Deliver(level, severity, function, line, msg, out, s + n, &rc)) return rc;
  return printf("%s", out);
}

}  // namespace qor

extern "C" {

QOR_API void QorLogSetHandler(QorLogHandler handler, void *context) QOR_NO_THREAD_SAFETY_ANALYSIS {
  using qor::gHandlerLock;
  pthread_once(&qor::gForkOnce, qor::RegisterForkHandler);
  // Called from inside a handler (the application's exit cleanup run by an
  // exit() in the handler, say): this thread's deliveries hold the handler
  // lock for reading, and the write lock would wait for them for ever.
  // They give it up for the switch and take it back after; the handler
  // calls they belong to go on, the caller's own.
  const int nested = qor::tDelivering;
  for (int i = 0; i < nested; i++) gHandlerLock.Unlock();
  qor::gSwitching.fetch_add(1, std::memory_order_acq_rel);
  qor::gSwitchGate.Lock();
  gHandlerLock.WriteLock();
  qor::gNextHandler = handler;
  qor::gNextContext = handler != nullptr ? context : nullptr;
  qor::gWriting.store(true, std::memory_order_seq_cst);  // before the stores it covers
  qor::gHandler = handler;
#ifdef QOR_FAULT_INJECTION
  if (void (*hook)() = qor::gHookInsideSwitch.load()) hook();
#endif
  qor::gContext = handler != nullptr ? context : nullptr;
  // A reader that still sees the old flag either prints to stdout (the line
  // began before this call) or takes the lock and finds the new handler.
  qor::gRouted.store(handler != nullptr, std::memory_order_release);
  qor::gWriting.store(false, std::memory_order_seq_cst);
  gHandlerLock.Unlock();
  qor::gSwitchGate.Unlock();
  qor::gSwitching.fetch_sub(1, std::memory_order_acq_rel);
  for (int i = 0; i < nested; i++) gHandlerLock.ReadLock();
}

QOR_API int32_t QorLogSetLevels(uint32_t levels) {
  if ((levels & ~QOR_LOG_LEVELS_ALL) != 0) return -EINVAL;
  return static_cast<int32_t>(qor::gLevels.exchange(levels, std::memory_order_relaxed));
}

QOR_API uint32_t QorLogGetLevels(void) { return qor::gLevels.load(std::memory_order_relaxed); }

QOR_API int32_t QorLogSetSeverity(int32_t priority) {
  if (priority < LOG_EMERG || priority > LOG_DEBUG) return -EINVAL;
  return qor::gSeverity.exchange(priority, std::memory_order_relaxed);
}

QOR_API int32_t QorLogGetSeverity(void) { return qor::gSeverity.load(std::memory_order_relaxed); }

}  // extern "C"
