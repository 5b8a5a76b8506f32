// SPDX-License-Identifier: MIT
// asyncfile/asyncfile.cpp - asynchronous files.
//
// Each file owns a descriptor, a cache buffer and a managed worker thread.
// Write mode: callers put bytes into the buffer; the worker takes chunks of
// at most 1024 bytes and writes them out whole.  Read mode: the worker reads
// chunks into the buffer; callers take them.  The record is the handle,
// registered in "QorAsyncFileSet"; every call holds a registry reference.
//
// Closing: Destroy sets the closing bit under the record lock and then waits
// until the buffer is empty before it stops the worker.  A writer announces
// itself in `writers` *before* it tests the closing bit, and Destroy waits
// for `writers` to fall to zero *after* setting it (both sequentially
// consistent), so every put that returned a count was seen by the drain: a
// byte a writer was told it wrote is in the file when Destroy returns.
// The one exception is a target that is not a regular file and stops
// taking bytes (a FIFO nobody reads): once nothing has moved for the stall
// limit, Destroy stops the worker and says how many bytes never reached
// it.  A regular file is always waited for, also while the worker sits in
// a write() that the storage stalls: the system is still writing it.
//
// Lost bytes.  A write that fails hard (no space, a read-only or failed
// file system) drops the rest of its chunk: it has left the buffer, and
// waiting would stall the drain for ever.  A run of such failures prints
// one line when it starts, and one with the exact total of bytes taken and
// never written when it ends: at the next write that succeeds, at destroy,
// or at the exit drain.  A file of lines (a log) never glues text across
// what was dropped: writing resumes after the next newline of the stream,
// and a line cut in the file is ended with a newline of its own first.
//
// Pace and idleness.  While there is work the worker moves one chunk of at
// most `passBytes` bytes per pass (1024 unless QorAsyncFileSetPace chose
// more) and pauses `pauseUs` (1000) after it.  With nothing to do (write
// mode: an empty buffer; read mode: a full one; a failed open: ever) it
// waits on `wake` until a put (a take) or a stop ends the wait: it never
// polls.  No wake-up is lost: the worker sets `idle` and then tests the
// buffer again; a writer puts and then tests `idle`; each does its first
// step before the other's second (the buffer's mutex orders them), so
// either the worker sees the bytes or the writer sees `idle`, and clears
// it and signals under `idleLock`, which the worker holds from its last
// test of `idle` into the wait.  `idleLock` is a leaf: nothing is called
// under it.
//
// A file opened with kAsyncFileRetryOpen (the logs) whose open failed is
// opened again by its worker, paced, until it works: the descriptor is
// then published once and never changes again.
//
// Targets that are not regular files (FIFOs, pipes, terminals, devices)
// keep a non-blocking descriptor: the worker waits for them with bounded
// polls, so it always sees a stop, and neither creation nor destroy can
// block on them.  The worker runs with SIGPIPE blocked: a broken pipe is a
// write error, never the end of the application.
//
// Locks: the record lock guards only the changes of readPending,
// writePending and the closing bit.  It is never held while the cache
// buffer, the thread module or the registry is called, nor while the
// descriptor is used or a callback runs.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "asyncfile/asyncfile_internal.h"
#include "core/alloc.h"
#include "core/atomic64.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port.h"
#include "core/text.h"
#include "qor/asyncfile.h"
#include "qor/cachebuffer.h"
#include "qor/thread.h"
#include "qor/time.h"

namespace {

constexpr unsigned kWriteMode = QOR_ASYNC_FILE_WRITE;
constexpr unsigned kAppend = QOR_ASYNC_FILE_APPEND;
constexpr unsigned kClosing = 0x8000u;  // set by Destroy and the exit drain; never accepted from a caller
constexpr int kBlocks = 256;
constexpr int kChunk = 1024;
constexpr useconds_t kPassSleepUs = 1000;
constexpr int kMaxPassBytes = QOR_ASYNC_FILE_MAX_PASS;
constexpr int kMaxPauseUs = QOR_ASYNC_FILE_MAX_PAUSE_US;
constexpr useconds_t kRetrySleepUs = 1000;
constexpr useconds_t kDrainPollUs = 10000;
constexpr int kWaitFdMs = 50;  // longest wait for a special file: how soon the worker sees a stop
constexpr size_t kPathSize = 4096;
constexpr uint64_t kStallLimitUs = 5000000;
constexpr uint64_t kReopenFirstUs = 1000000;
constexpr uint64_t kReopenMaxUs = 4000000;

#if QOR_TEST_HOOKS_ON
qor::Atomic64 gStallLimitUs{kStallLimitUs};
#endif
// The file whose notification callback this thread (its worker) is running,
// or null: a write from there that would wait for that worker is refused.
__attribute__((tls_model("initial-exec"))) thread_local const QorAsyncFile *tNotifying = nullptr;
#if QOR_TEST_HOOKS_ON
std::atomic<void (*)(QorAsyncFile *)> gWriterPause{nullptr};
std::atomic<void (*)(QorAsyncFile *)> gArmPause{nullptr};
#endif

// How long a closing drain waits without progress (a test may shorten it).
uint64_t StallLimitUs() {
#if QOR_TEST_HOOKS_ON
  return gStallLimitUs.load(std::memory_order_relaxed);
#else
  return kStallLimitUs;
#endif
}

}  // namespace

struct QorAsyncFile {
  QorCacheBuffer *cache;
  QorThread *thread;
  std::atomic<int> readPending;   // changed under lock, read without it
  std::atomic<int> writePending;  // changed under lock, read without it
  void *userContext;
  QorAsyncFileNotifyFn writeCallback;
  QorAsyncFileNotifyFn readCallback;
  // -1 while the file is not open.  Set before registration, and for a
  // file with kAsyncFileRetryOpen once more by its worker when a later
  // open works; never changed after it is valid.
  std::atomic<int> fd;
  std::atomic<unsigned> flags;   // closing bit set under lock, read without it
  int mode;
  int blockSize;
  char path[kPathSize];
  qor::Mutex lock;  // guards no plain field: orders changes of the pending words and the closing bit
  // Writes in progress: counted from before their closing test to the end
  // of their put (see the top of the file).
  std::atomic<int> writers;
  // Worker only: a run of failed writes is under way.
  int writeFailing;
  // Bytes the run has lost so far and the error that started it: changed
  // by the worker under `lock` (at failures only), taken by the end-of-run
  // line, a destroy (after the join) or the exit drain (worker idle).
  uint64_t runLost;
  int runErrno;
  // A file of lines (kAsyncFileLines), fixed before registration.  Worker
  // only: the last byte written to the file, whether a line cut there is
  // still to be ended, and whether the stream is in the rest of a line
  // whose start was lost.
  bool lines;
  unsigned char lastByte;
  bool cutHead;
  bool skipTail;
  // Not a regular file: the descriptor stays non-blocking and the worker
  // polls it.  Set with `fd`, before registration or by the worker's
  // reopen; read by the worker only.
  bool polled;
  // Set by the exit drain: the worker no longer pauses between chunks.
  std::atomic<int> hurry;
  // Worker: 1 from before it takes a chunk until that chunk has been
  // written or dropped (destroy's drain waits for it).
  std::atomic<int> busy;
  // Worker: bytes moved so far (written, or dropped by a hard error): what
  // destroy watches to tell a slow target from one that stopped.
  std::atomic<uint32_t> moved;
  // Worker: what is left of the chunk in hand, and the last error a write
  // gave; read by a destroy that gave up.
  std::atomic<int> unwritten;
  std::atomic<int> lastError;
  // The idle worker's wait (see the top of the file): `idle` is 1 from
  // before the worker's last test of the buffer until a put (a take) or
  // the worker clears it; `stopping` is set before the worker is stopped.
  qor::Mutex idleLock;
  qor::CondVar wake;
  std::atomic<int> idle;
  std::atomic<int> stopping;
  // The pace, read by the worker at every pass; bigChunk (set once, before
  // a pace above 1024 bytes is published, freed by the release) is its
  // chunk area beyond the 1024 bytes on its stack.
  std::atomic<int> passBytes;
  std::atomic<int> pauseUs;
  std::atomic<unsigned char *> bigChunk;
  // Worker only: the last chunk written and its length, for a write
  // notification armed after the worker had already emptied the buffer.
  const unsigned char *lastChunk;
  int lastLen;
  // The creation's open options; with kAsyncFileRetryOpen the worker tries
  // a failed open again at `reopenAtUs`, pacing the tries from 1 s up to
  // kReopenMaxUs.  Worker only once it runs.
  unsigned openOptions;
  uint64_t reopenAtUs;
  uint64_t reopenIntervalUs;
  // Set by the first caller told of the failed open (its one line for the
  // outage).
  std::atomic<int> openFailureReported;
};

namespace {

QorObjectSet *QorAsyncFileSet() { return qor::QorAsyncFileSetObj.Get(); }

using FileRef = qor::AsyncFileRef;
using qor::QorAsyncFileRelease;

bool IsClosing(const QorAsyncFile *f) { return (f->flags.load(std::memory_order_seq_cst) & kClosing) != 0; }
bool IsWriteMode(const QorAsyncFile *f) { return (f->flags.load(std::memory_order_relaxed) & kWriteMode) != 0; }

// Calls a notification callback, marked in tNotifying.
void Notify(QorAsyncFile *f, QorAsyncFileNotifyFn fn, const unsigned char *chunk, int n) {
  tNotifying = f;
  fn(f, f->userContext, chunk, n);
  tNotifying = nullptr;
}

// Takes a pending notification: true when it was armed (it is disarmed now,
// before the callback runs, so a write or read that comes up short during
// the callback arms it again instead of being lost).
bool TakePending(QorAsyncFile *f, std::atomic<int> &pending) {
  if (pending.load(std::memory_order_acquire) == 0) return false;
  qor::MutexLock l(f->lock);
  return pending.exchange(0, std::memory_order_acq_rel) != 0;
}

void SetPending(QorAsyncFile *f, std::atomic<int> &pending) {
  qor::MutexLock l(f->lock);
  pending.store(1, std::memory_order_seq_cst);
}

// Waits up to kWaitFdMs for `fd` to become ready for `events` (a signal
// ends the wait early; the caller looks again).
void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, kWaitFdMs);
}

// Writes `n` bytes: short writes and EINTR are retried, a target that
// takes nothing now is waited for while the worker runs.  Returns the
// bytes written; fewer than `n` after a hard error (`*err`) or, `*stopped`
// set, when the worker was stopped while the target took nothing.
int WriteOut(QorAsyncFile *f, QorThread *thread, const unsigned char *p, int n, int *err, bool *stopped) {
  int done = 0;
  while (done < n) {
    ssize_t w = write(f->fd, p + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      f->moved.fetch_add(static_cast<uint32_t>(w), std::memory_order_relaxed);
      f->unwritten.fetch_sub(static_cast<int>(w), std::memory_order_relaxed);
      continue;
    }
    const int e = w < 0 ? errno : 0;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      f->lastError.store(e, std::memory_order_relaxed);
      if (QorThreadIsRunning(thread) == 0) {
        *stopped = true;
        return done;
      }
      WaitFd(f->fd, POLLOUT);
      continue;
    }
    *err = e;
    return done;
  }
  return done;
}

// Counts `lost` bytes into the run of failures; the first failure of a run
// says so at once.
void LoseBytes(QorAsyncFile *f, int err, int lost) {
  f->unwritten.fetch_sub(lost, std::memory_order_relaxed);
  f->moved.fetch_add(static_cast<uint32_t>(lost), std::memory_order_relaxed);
  if (f->writeFailing == 0) {
    f->writeFailing = 1;
    {
      qor::MutexLock l(f->lock);
      f->runErrno = err;
    }
    QOR_LOG_ERROR("Write (%s) Failed errno %d, %d bytes lost!\n", f->path, err, lost);
  }
  qor::MutexLock l(f->lock);
  f->runLost += static_cast<uint64_t>(lost);
}

// The total of a run of failures, taken (the run's count starts again).
uint64_t TakeRunLost(QorAsyncFile *f, int *err) {
  qor::MutexLock l(f->lock);
  const uint64_t lost = f->runLost;
  f->runLost = 0;
  *err = f->runErrno;
  return lost;
}

void PrintLostInAll(const QorAsyncFile *f, int err, uint64_t lost) {
  QOR_LOG_ERROR("Write (%s) Failed errno %d, %llu bytes lost in all!\n", f->path, err,
                static_cast<unsigned long long>(lost));
}

// A write succeeded: a run of failures under way ends with its total.
void EndRun(QorAsyncFile *f) {
  if (f->writeFailing == 0) return;
  f->writeFailing = 0;
  int err = 0;
  const uint64_t lost = TakeRunLost(f, &err);
  if (lost > 0) PrintLostInAll(f, err, lost);
}

// Writes the whole chunk, or counts what a hard error dropped of it.
// Stopped while the target takes nothing, the worker leaves the rest in
// `unwritten` for the destroy that gave up on it.
void WriteChunk(QorAsyncFile *f, QorThread *thread, const unsigned char *chunk, int n) {
  f->unwritten.store(n, std::memory_order_relaxed);
  const unsigned char *p = chunk;
  int len = n;
  if (f->skipTail) {  // the rest of a line whose start was lost
    const void *nl = memchr(p, '\n', static_cast<size_t>(len));
    const int drop = nl != nullptr ? static_cast<int>(static_cast<const unsigned char *>(nl) - p) + 1 : len;
    LoseBytes(f, 0, drop);
    f->skipTail = nl == nullptr;
    p += drop;
    len -= drop;
    if (len == 0) return;
  }
  int err = 0;
  bool stopped = false;
  if (f->cutHead) {  // end the line cut in the file before the next one
    static const unsigned char kNewline = '\n';
    f->unwritten.fetch_add(1, std::memory_order_relaxed);
    if (WriteOut(f, thread, &kNewline, 1, &err, &stopped) == 1) {
      f->cutHead = false;
      f->lastByte = '\n';
    } else {
      f->unwritten.fetch_sub(1, std::memory_order_relaxed);  // our own byte: never counted as lost
      if (stopped) return;
      LoseBytes(f, err, len);  // the target refuses even that: the chunk goes too
      f->skipTail = p[len - 1] != '\n';
      return;
    }
  }
  const int done = WriteOut(f, thread, p, len, &err, &stopped);
  if (done > 0) f->lastByte = p[done - 1];
  if (done == len) {
    EndRun(f);
    return;
  }
  if (stopped) return;
  LoseBytes(f, err, len - done);
  if (f->lines) {
    f->cutHead = f->lastByte != '\n';
    f->skipTail = p[len - 1] != '\n';
  }
}

// A put or take changed the buffer: wakes an idle worker.
void WakeWorker(QorAsyncFile *f) {
  if (f->idle.load(std::memory_order_seq_cst) == 0 || f->idle.exchange(0, std::memory_order_seq_cst) == 0) return;
  qor::MutexLock l(f->idleLock);
  f->wake.Signal();
}

// Waits, with nothing to do, until a put or take clears `idle` or a stop
// comes; `nothing` tests the buffer again once `idle` is set.  Stopping,
// returns after one pass pause, so the loop sees the stop without spinning.
template <class Nothing>
void WaitForWork(QorAsyncFile *f, Nothing nothing) {
  f->idle.store(1, std::memory_order_seq_cst);
  if (f->stopping.load(std::memory_order_seq_cst) == 0 && nothing()) {
    qor::MutexLock l(f->idleLock);
    while (f->idle.load(std::memory_order_seq_cst) != 0 && f->stopping.load(std::memory_order_seq_cst) == 0) {
      f->wake.Wait(f->idleLock);
    }
  }
  f->idle.store(0, std::memory_order_relaxed);
  if (f->stopping.load(std::memory_order_seq_cst) != 0) usleep(kPassSleepUs);
}

// A worker with no descriptor: with kAsyncFileRetryOpen, waits until its
// next open is due (or a stop comes), else until a stop; never polls.
void WaitToReopen(QorAsyncFile *f) {
  if ((f->openOptions & qor::kAsyncFileRetryOpen) == 0 || f->cache == nullptr) {
    WaitForWork(f, [] { return true; });
    return;
  }
  const uint64_t now = QorUpTicksUs();
  if (now >= f->reopenAtUs) return;
  const timespec deadline = qor::MonotonicDeadline(static_cast<int64_t>(f->reopenAtUs - now));
  {
    qor::MutexLock l(f->idleLock);
    while (f->stopping.load(std::memory_order_seq_cst) == 0) {
      if (f->wake.WaitUntil(f->idleLock, deadline) == ETIMEDOUT) return;
    }
  }
  usleep(kPassSleepUs);  // stopping: the loop sees the stop without spinning
}

// Wakes the worker for good and stops its thread (waits for its loop).
void StopWorker(QorAsyncFile *f) {
  f->stopping.store(1, std::memory_order_seq_cst);
  {
    qor::MutexLock l(f->idleLock);
    f->wake.Broadcast();
  }
  QorThreadStop(f->thread);
}

// A write notification armed after the worker had emptied the buffer
// (the short put's writer was slow to arm it): no further chunk may come,
// so the last one written is the chunk moved since.
bool LateNotification(const QorAsyncFile *f) {
  return f->writeCallback != nullptr && f->lastLen > 0 && f->writePending.load(std::memory_order_seq_cst) != 0;
}

// One pass of a write-mode worker: false when it found nothing to do (and
// waited for work).
bool WritePass(QorAsyncFile *f, QorThread *thread, unsigned char *chunk, int size) {
  if (QorCacheBufferGetLen(f->cache) == 0) {
    if (LateNotification(f)) {
      if (TakePending(f, f->writePending)) Notify(f, f->writeCallback, f->lastChunk, f->lastLen);
      return true;
    }
    // The arming writer wakes the worker as a put does (see WriteHeld).
    WaitForWork(f, [f] { return QorCacheBufferGetLen(f->cache) == 0 && !LateNotification(f); });
    return false;
  }
  // Announced before the take, so a drain that finds the buffer empty
  // still sees the chunk in hand.
  f->busy.store(1, std::memory_order_seq_cst);
  int n = QorCacheBufferGetData(f->cache, chunk, size);
  if (n > 0) WriteChunk(f, thread, chunk, n);
  f->busy.store(0, std::memory_order_seq_cst);
  if (n <= 0) return true;
  f->lastChunk = chunk;
  f->lastLen = n;
  if (f->writeCallback != nullptr && TakePending(f, f->writePending)) Notify(f, f->writeCallback, chunk, n);
  return true;
}

// One pass of a read-mode worker: false when the buffer was full (and it
// waited until a read took bytes).
bool ReadPass(QorAsyncFile *f, unsigned char *chunk, int size) {
  auto full = [f, size] { return QorCacheBufferGetLen(f->cache) + size >= QorCacheBufferGetSize(f->cache); };
  if (full()) {
    WaitForWork(f, full);
    return false;
  }
  // A FIFO, pipe or terminal is waited for with a bounded poll, never in
  // read(): the loop must see a stop.
  if (f->polled) WaitFd(f->fd, POLLIN);
  // End of file or an error (EAGAIN: no input yet): nothing now, the next
  // pass reads again, so the reader follows a file that keeps growing.
  ssize_t r = read(f->fd, chunk, static_cast<size_t>(size));
  if (r <= 0) return true;
  int n = QorCacheBufferPutData(f->cache, chunk, static_cast<int>(r));
  if (f->readCallback != nullptr && TakePending(f, f->readPending)) Notify(f, f->readCallback, chunk, n);
  return true;
}

int OpenFile(QorAsyncFile *f, unsigned options);

// A file whose open failed, with kAsyncFileRetryOpen: once its time has
// come, the worker opens it again (a descriptor shortage, a directory made
// later, a mount that came up).  True when the file is open now; a failed
// try waits twice as long for the next one, up to kReopenMaxUs, and says
// nothing (the failure was reported at creation).  Not while closing.
bool Reopen(QorAsyncFile *f) {
  if ((f->openOptions & qor::kAsyncFileRetryOpen) == 0 || IsClosing(f)) return false;
  const uint64_t now = QorUpTicksUs();
  if (now < f->reopenAtUs) return false;
  const int fd = OpenFile(f, f->openOptions);
  if (fd < 0) {
    f->reopenIntervalUs = f->reopenIntervalUs * 2 < kReopenMaxUs ? f->reopenIntervalUs * 2 : kReopenMaxUs;
    f->reopenAtUs = now + f->reopenIntervalUs;
    return false;
  }
  f->fd.store(fd, std::memory_order_seq_cst);
  QOR_LOG_RAW("Open Async File (%s)!\n", f->path);
  return true;
}

// The worker's loop callback: stays in its own loop while the thread runs.
int QorAsyncFileProcessThread(QorThread *thread, void *context) {
  FileRef ref(context);
  if (!ref) return 0;
  QorAsyncFile *f = ref.get();
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  unsigned char small[kChunk];
  const bool writer = IsWriteMode(f);
  while (QorThreadIsRunning(thread) != 0) {
    if (f->fd < 0 || f->cache == nullptr) {
      if (f->cache != nullptr && Reopen(f)) continue;
      WaitToReopen(f);  // until the next try is due, or for good without one: a stop ends it
      continue;
    }
    const int size = f->passBytes.load(std::memory_order_acquire);
    unsigned char *chunk = size > kChunk ? f->bigChunk.load(std::memory_order_acquire) : small;
    const bool worked = writer ? WritePass(f, thread, chunk, size) : ReadPass(f, chunk, size);
    const int pause = f->pauseUs.load(std::memory_order_relaxed);
    if (worked && pause > 0 && f->hurry.load(std::memory_order_relaxed) == 0) usleep(static_cast<useconds_t>(pause));
  }
  return 0;
}

// Opens `path`; with kAsyncFileTrustedLinks a symbolic link at `path` is
// followed only when root or the effective user owns it (a link in a shared
// directory that another user planted is refused with ELOOP), and
// `*trusted` tells that such a link was followed.  The link is examined
// only after O_NOFOLLOW met it: a name that was no link then cannot become
// one in between.
int OpenPath(const char *path, int oflags, mode_t mode, unsigned options, bool *trusted) {
  *trusted = false;
  if ((options & qor::kAsyncFileTrustedLinks) == 0) return open(path, oflags, mode);
  int fd = open(path, oflags | O_NOFOLLOW, mode);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    errno = ELOOP;
    return -1;
  }
  *trusted = true;
  return open(path, oflags, mode);
}

// Opens the record's file without blocking (a FIFO without a peer, a
// terminal): write mode read-write, appending or truncating; read mode
// read-only, never truncating.  A regular file gets a blocking descriptor
// back; anything else keeps it non-blocking (and `polled`), or is refused
// with kAsyncFileRegularOnly, except a character device reached through a
// trusted link (a link to /dev/null that root or the user made to throw a
// log away): a FIFO there could still stall every writer.
int OpenFile(QorAsyncFile *f, unsigned options) {
  const unsigned fl = f->flags.load(std::memory_order_relaxed);
  int oflags = O_CLOEXEC | O_CREAT | O_NOCTTY | O_NONBLOCK;
  if ((fl & kWriteMode) != 0) {
    oflags |= O_RDWR | ((fl & kAppend) != 0 ? O_APPEND : O_TRUNC);
  } else {
    oflags |= O_RDONLY;  // a reader never truncates
  }
  bool trusted = false;
  int fd = OpenPath(f->path, oflags, static_cast<mode_t>(f->mode), options, &trusted);
  if (fd < 0) return -1;
  if (fd <= STDERR_FILENO) {
    // A standard stream the process was started without: its writers (the
    // library's own lines among them) would write into this file.  Moved
    // above them; at the descriptor limit it stays where it is.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (high >= 0) {
      close(fd);
      fd = high;
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && (options & qor::kAsyncFileRegularOnly) != 0 &&
                              !(S_ISCHR(st.st_mode) && trusted))) {
    close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    f->polled = true;
  }
  if ((fl & (kWriteMode | kAppend)) == 0) {
    // Read mode without append: only what is added from now on comes out.
    lseek(fd, 0, SEEK_END);
  }
  return fd;
}

// Builds an unregistered record with its buffer, worker (not started) and
// descriptor; null for a null or empty path, or when the record, its lock,
// buffer or worker cannot be made.  A failed open still gives a record.
QorAsyncFile *QorAsyncFileAllocAndInit(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                                       QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback,
                                       unsigned openOptions) {
  if (blockSize > QOR_ASYNC_FILE_MAX_BLOCK) blockSize = QOR_ASYNC_FILE_MAX_BLOCK;
  if (blockSize < QOR_ASYNC_FILE_MIN_BLOCK) blockSize = QOR_ASYNC_FILE_MIN_BLOCK;
  if (path == nullptr || path[0] == '\0') return nullptr;

  QorAsyncFile *f = static_cast<QorAsyncFile *>(qor::Calloc(1, sizeof(QorAsyncFile)));
  if (f == nullptr) return nullptr;
  f->fd = -1;  // zero would be a valid descriptor for the release to close
  if (f->lock.Init() != 0) {
    free(f);
    return nullptr;
  }
  if (f->idleLock.Init() != 0) {
    f->lock.Destroy();
    free(f);
    return nullptr;
  }
  if (f->wake.Init() != 0) {
    f->idleLock.Destroy();
    f->lock.Destroy();
    free(f);
    return nullptr;
  }
  f->passBytes.store(kChunk, std::memory_order_relaxed);
  f->pauseUs.store(static_cast<int>(kPassSleepUs), std::memory_order_relaxed);
  qor::CopyText(f->path, path);
  f->userContext = userContext;
  f->flags.store(flags & ~kClosing, std::memory_order_relaxed);
  f->mode = mode & 0777;  // permission bits only: never setuid, setgid or sticky
  f->blockSize = blockSize;
  f->writeCallback = writeCallback;
  f->readCallback = readCallback;
  f->lines = (openOptions & qor::kAsyncFileLines) != 0;
  f->lastByte = '\n';

  f->cache = QorCacheBufferCreate(blockSize * kBlocks, 0);
  if (f->cache != nullptr) {
    f->thread = QorThreadCreate(path, 0, f, nullptr, nullptr, nullptr, QorAsyncFileProcessThread, nullptr, nullptr);
  }
  if (f->thread == nullptr) {  // the one way back: release what was made
    QorAsyncFileRelease(f);
    return nullptr;
  }
  // Measured peak 12 KiB; the user's notifications run here too: 256 KiB.
  QorThreadSetStackSize(f->thread, size_t{256} * 1024);
  f->openOptions = openOptions;
  f->fd = OpenFile(f, openOptions);
  if (f->fd < 0) {
    f->reopenIntervalUs = kReopenFirstUs;
    f->reopenAtUs = QorUpTicksUs() + kReopenFirstUs;
    QOR_LOG_RAW_AS(LOG_ERR, "FD %d, %s Write Failed!\n", f->fd.load(), f->path);
  } else {
    QOR_LOG_RAW("Open Async File (%s)!\n", f->path);
  }
  return f;
}

bool BadData(const void *data, int length) { return length < 0 || (data == nullptr && length > 0); }

// One put on a held file.
int WriteHeld(QorAsyncFile *f, const void *data, int length) {
  if (BadData(data, length)) return -EINVAL;
  f->writers.fetch_add(1, std::memory_order_seq_cst);
  int r;
  if (IsClosing(f) || f->fd < 0) {
    r = -EINVAL;
  } else if (!IsWriteMode(f)) {
    r = -EIO;
  } else if (length == 0) {
    r = 0;
  } else {
    QOR_TEST_POINT(if (void (*pause)(QorAsyncFile *) = gWriterPause.load(std::memory_order_acquire)) pause(f));
    r = QorCacheBufferPutData(f->cache, data, length);
    if (r > 0) WakeWorker(f);
    if (r != length) {
      QOR_TEST_POINT(if (void (*pause)(QorAsyncFile *) = gArmPause.load(std::memory_order_acquire)) pause(f));
      SetPending(f, f->writePending);
      // The worker may have emptied the buffer since the put and be idle:
      // the notification must not wait for a put that never comes.
      WakeWorker(f);
    }
  }
  f->writers.fetch_sub(1, std::memory_order_seq_cst);
  return r;
}

void SetClosing(QorAsyncFile *f) {
  qor::MutexLock l(f->lock);
  f->flags.store(f->flags.load(std::memory_order_relaxed) | kClosing, std::memory_order_seq_cst);
}

// After the closing bit: waits until every byte a write took is out of the
// record, that is until the writers that passed their closing test have
// put, the buffer is empty and the worker has no chunk in hand.  With
// `giveUp`, gives up, false, once nothing has moved for `stallUs` since
// the last writer put (a target that stopped taking bytes).  An empty buffer costs no sleep.
bool DrainClosing(QorAsyncFile *f, bool giveUp, uint64_t stallUs) {
  uint32_t seen = f->moved.load(std::memory_order_relaxed);
  uint64_t since = QorUpTicksUs();
  while (f->writers.load(std::memory_order_seq_cst) != 0 || QorCacheBufferGetLen(f->cache) != 0 ||
         f->busy.load(std::memory_order_seq_cst) != 0) {
    usleep(kDrainPollUs);
    const uint32_t now = f->moved.load(std::memory_order_relaxed);
    if (now != seen || f->writers.load(std::memory_order_seq_cst) != 0) {
      // Bytes moved, or a writer is still to put: the target's stall limit
      // counts from here (the writer's bytes get all of it).
      seen = now;
      since = QorUpTicksUs();
    } else if (giveUp && QorUpTicksUs() - since >= stallUs) {
      return false;
    }
  }
  return true;
}

// The lost-bytes line of a closing file: the total of a run of failures
// still under way, plus, for a drain that gave up, what is still buffered
// and what is left of the worker's chunk.  The worker is stopped or idle.
void ReportLost(QorAsyncFile *f, bool gaveUp) {
  const int undrained = gaveUp ? QorCacheBufferGetLen(f->cache) + f->unwritten.load(std::memory_order_relaxed) : 0;
  int err = 0;
  const uint64_t run = TakeRunLost(f, &err);
  if (run > 0) {
    PrintLostInAll(f, err, run + static_cast<uint64_t>(undrained > 0 ? undrained : 0));
  } else if (undrained > 0) {
    QOR_LOG_ERROR("Write (%s) Failed errno %d, %d bytes lost!\n", f->path,
                  f->lastError.load(std::memory_order_relaxed), undrained);
  }
}

}  // namespace

namespace qor {

ModuleSet QorAsyncFileSetObj("QorAsyncFileSet");

// Called by the registry when the last reference goes, and on creation
// failures.  No other call can reach the record now, so no lock is taken.
// The worker is stopped first: the descriptor and buffer it uses go after.
void QorAsyncFileRelease(void *handle) {
  QorAsyncFile *f = static_cast<QorAsyncFile *>(handle);
  if (f == nullptr) return;
  if (f->thread != nullptr) {
    StopWorker(f);
    QorThreadDestroy(f->thread);
  }
  if (f->fd >= 0) close(f->fd);
  if (f->cache != nullptr) QorCacheBufferDestroy(f->cache);
  free(f->bigChunk.load(std::memory_order_relaxed));
  f->wake.Destroy();
  f->idleLock.Destroy();
  f->lock.Destroy();
  free(f);
}

QorAsyncFile *AsyncFileCreate(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                              QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback,
                              unsigned openOptions) {
  QorAsyncFile *f = RegisterOrRelease(QorAsyncFileSetObj,
                                      QorAsyncFileAllocAndInit(path, flags, mode, blockSize, userContext,
                                                               writeCallback, readCallback, openOptions),
                                      QorAsyncFileRelease);
  if (f == nullptr) return nullptr;
  int rc = QorThreadStart(f->thread);
  if (rc != 0) {
    // A file without a worker would never drain: refuse it.  Nobody else
    // knows the handle, so this put releases it.
    QOR_LOG_ERROR("Async File (%s) worker start failed %d!\n", f->path, rc);
    QorObjectPut(QorAsyncFileSet(), f, QorAsyncFileRelease);
    return nullptr;
  }
  return f;
}

bool AsyncFileOpenFailed(const QorAsyncFile *held) { return held->fd < 0; }

bool AsyncFileReportOpenFailure(QorAsyncFile *held) { return held->openFailureReported.exchange(1) == 0; }

void AsyncFileDrainForExit(QorAsyncFile *held, uint64_t stallUs) {
  if (!IsWriteMode(held)) return;
  SetClosing(held);
  held->hurry.store(1, std::memory_order_relaxed);
  // A process must be able to end: here a regular file is given up too.
  ReportLost(held, !DrainClosing(held, true, stallUs));
}

#if QOR_TEST_HOOKS_ON
uint64_t AsyncFileSetStallLimitUs(uint64_t us) { return gStallLimitUs.exchange(us); }

void AsyncFileSetWriterPause(void (*pause)(QorAsyncFile *file)) { gWriterPause.store(pause, std::memory_order_release); }

void AsyncFileSetArmPause(void (*pause)(QorAsyncFile *file)) { gArmPause.store(pause, std::memory_order_release); }
#endif

int AsyncFileWriteLoopHeld(QorAsyncFile *f, const void *data, int length) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  int written = 0;
  uint64_t start = 0;  // read only once a retry is needed
  int result;
  for (;;) {
    int r = WriteHeld(f, p + written, length - written);
    if (r < 0) {
      result = r;
      break;
    }
    written += r;
    if (written == length) {
      result = length;
      break;
    }
    if (f == tNotifying) {  // only this very thread would make room
      result = -EDEADLK;
      break;
    }
    if (start == 0) start = QorUpTicksUs();
    usleep(kRetrySleepUs);
  }
  if (start != 0) {
    uint64_t spent = QorUpTicksUs() - start;
    if (spent > 1000) {
      QOR_LOG_WARN("QorAsyncFileWriteLoop Waste Time: (%4llu) Us!\n", static_cast<unsigned long long>(spent));
    }
  }
  return result;
}

}  // namespace qor

QorAsyncFile *QorAsyncFileCreate(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                                 QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback) {
  return qor::AsyncFileCreate(path, flags, mode, blockSize, userContext, writeCallback, readCallback, 0);
}

int QorAsyncFileWrite(QorAsyncFile *file, const void *data, int length) {
  FileRef ref(file);
  if (!ref) return -EINVAL;
  return WriteHeld(ref.get(), data, length);
}

int QorAsyncFileWriteLoop(QorAsyncFile *file, const void *data, int length) {
  if (BadData(data, length)) return -EINVAL;
  if (length == 0) return 0;
  // One reference for the whole loop: the record cannot go while we wait,
  // and a destroy that starts meanwhile ends the loop with -EINVAL.
  FileRef ref(file);
  if (!ref) return -EINVAL;
  return qor::AsyncFileWriteLoopHeld(ref.get(), data, length);
}

int QorAsyncFileRead(QorAsyncFile *file, void *buffer, int size) {
  FileRef ref(file);
  if (!ref) return -EINVAL;
  QorAsyncFile *f = ref.get();
  if (BadData(buffer, size)) return -EINVAL;
  if (IsClosing(f)) return 0;
  if (IsWriteMode(f)) return -EIO;
  if (size == 0) return 0;
  int r = QorCacheBufferGetData(f->cache, buffer, size);
  if (r > 0) WakeWorker(f);
  if (r < size) SetPending(f, f->readPending);
  return r;
}

int QorAsyncFileSetPace(QorAsyncFile *file, int bytesPerPass, int pauseUs) {
  FileRef ref(file);
  if (!ref) return -EINVAL;
  if (bytesPerPass < kChunk || bytesPerPass > kMaxPassBytes || pauseUs < 0 || pauseUs > kMaxPauseUs) return -EINVAL;
  QorAsyncFile *f = ref.get();
  if (bytesPerPass > kChunk && f->bigChunk.load(std::memory_order_acquire) == nullptr) {
    // Once per file, for the largest pace: a later change never reallocates
    // what the worker may be using.
    unsigned char *area = static_cast<unsigned char *>(qor::Calloc(1, kMaxPassBytes));
    if (area == nullptr) return -ENOMEM;
    unsigned char *none = nullptr;
    if (!f->bigChunk.compare_exchange_strong(none, area, std::memory_order_acq_rel)) free(area);
  }
  f->pauseUs.store(pauseUs, std::memory_order_relaxed);
  f->passBytes.store(bytesPerPass, std::memory_order_release);  // after the area it may need
  return 0;
}

int QorAsyncFileDestroy(QorAsyncFile *file) {
  FileRef ref(file);
  if (!ref) return -EINVAL;
  if (!ref.ClaimDestroy()) return -EINVAL;  // another destroy owns the creation reference
  QorAsyncFile *f = ref.get();
  SetClosing(f);
  const bool drained = !IsWriteMode(f) || DrainClosing(f, f->polled, StallLimitUs());
  // Returns once the worker's loop has ended (its last chunk is written,
  // unless the drain gave up on the target) and the thread is joined.
  StopWorker(f);
  if (IsWriteMode(f)) ReportLost(f, !drained);
  return ref.FinishDestroy() ? 0 : 1;
}
