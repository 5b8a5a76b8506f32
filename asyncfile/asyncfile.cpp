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
// The one exception is a target that stops taking bytes: once nothing has
// moved for the stall limit, Destroy stops the worker and says how many
// bytes never reached it.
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
constexpr useconds_t kIdleSleepUs = 10000;
constexpr useconds_t kRetrySleepUs = 1000;
constexpr useconds_t kDrainPollUs = 10000;
constexpr int kWaitFdMs = 50;  // longest wait for a special file: how soon the worker sees a stop
constexpr size_t kPathSize = 4096;
constexpr uint64_t kStallLimitUs = 5000000;

qor::Atomic64 gStallLimitUs{kStallLimitUs};
// The file whose notification callback this thread (its worker) is running,
// or null: a write from there that would wait for that worker is refused.
__attribute__((tls_model("initial-exec"))) thread_local const QorAsyncFile *tNotifying = nullptr;
std::atomic<void (*)(QorAsyncFile *)> gWriterPause{nullptr};

}  // namespace

struct QorAsyncFile {
  QorCacheBuffer *cache;
  QorThread *thread;
  std::atomic<int> readPending;   // changed under lock, read without it
  std::atomic<int> writePending;  // changed under lock, read without it
  void *userContext;
  QorAsyncFileNotifyFn writeCallback;
  QorAsyncFileNotifyFn readCallback;
  int fd;                        // fixed before registration; -1 when the open failed
  std::atomic<unsigned> flags;   // closing bit set under lock, read without it
  int mode;
  int blockSize;
  char path[kPathSize];
  qor::Mutex lock;  // guards no plain field: orders changes of the pending words and the closing bit
  // Writes in progress: counted from before their closing test to the end
  // of their put (see the top of the file).
  std::atomic<int> writers;
  // Worker only: a run of failed writes is reported once.
  int writeFailing;
  // Not a regular file: the descriptor stays non-blocking and the worker
  // polls it.  Fixed before registration.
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
  pending.store(1, std::memory_order_release);
}

// Waits up to kWaitFdMs for `fd` to become ready for `events` (a signal
// ends the wait early; the caller looks again).
void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, kWaitFdMs);
}

// Writes the whole chunk: short writes and EINTR are retried, a target that
// takes nothing now is waited for while the worker runs.  A hard error
// drops the rest of the chunk (it has left the buffer and waiting would
// stall the drain for ever); the first failure of a run says so, once.
// Stopped while the target takes nothing, the worker leaves the rest in
// `unwritten` for the destroy that gave up on it.
void WriteChunk(QorAsyncFile *f, QorThread *thread, const unsigned char *chunk, int n) {
  int done = 0;
  f->unwritten.store(n, std::memory_order_relaxed);
  while (done < n) {
    ssize_t w = write(f->fd, chunk + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      f->unwritten.store(n - done, std::memory_order_relaxed);
      f->moved.fetch_add(static_cast<uint32_t>(w), std::memory_order_relaxed);
      continue;
    }
    int err = w < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      f->lastError.store(err, std::memory_order_relaxed);
      if (QorThreadIsRunning(thread) == 0) return;
      WaitFd(f->fd, POLLOUT);
      continue;
    }
    if (f->writeFailing == 0) {
      f->writeFailing = 1;
      QOR_LOG_ERROR("Write (%s) Failed errno %d, %d bytes lost!\n", f->path, err, n - done);
    }
    f->unwritten.store(0, std::memory_order_relaxed);
    f->moved.fetch_add(static_cast<uint32_t>(n - done), std::memory_order_relaxed);
    return;
  }
  f->writeFailing = 0;
}

void WritePass(QorAsyncFile *f, QorThread *thread, unsigned char *chunk) {
  if (QorCacheBufferGetLen(f->cache) == 0) {
    usleep(kIdleSleepUs);
    return;
  }
  // Announced before the take, so a drain that finds the buffer empty
  // still sees the chunk in hand.
  f->busy.store(1, std::memory_order_seq_cst);
  int n = QorCacheBufferGetData(f->cache, chunk, kChunk);
  if (n > 0) WriteChunk(f, thread, chunk, n);
  f->busy.store(0, std::memory_order_seq_cst);
  if (n <= 0) return;
  if (f->writeCallback != nullptr && TakePending(f, f->writePending)) Notify(f, f->writeCallback, chunk, n);
}

void ReadPass(QorAsyncFile *f, unsigned char *chunk) {
  if (QorCacheBufferGetLen(f->cache) + kChunk >= QorCacheBufferGetSize(f->cache)) {
    usleep(kIdleSleepUs);
    return;
  }
  // A FIFO, pipe or terminal is waited for with a bounded poll, never in
  // read(): the loop must see a stop.
  if (f->polled) WaitFd(f->fd, POLLIN);
  // End of file or an error (EAGAIN: no input yet): nothing now, the next
  // pass reads again, so the reader follows a file that keeps growing.
  ssize_t r = read(f->fd, chunk, kChunk);
  if (r <= 0) return;
  int n = QorCacheBufferPutData(f->cache, chunk, static_cast<int>(r));
  if (f->readCallback != nullptr && TakePending(f, f->readPending)) Notify(f, f->readCallback, chunk, n);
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
  unsigned char chunk[kChunk];
  const bool writer = IsWriteMode(f);
  while (QorThreadIsRunning(thread) != 0) {
    if (f->fd < 0 || f->cache == nullptr) {
      usleep(kIdleSleepUs);  // nothing will ever move: just wait for the stop
      continue;
    }
    if (writer) {
      WritePass(f, thread, chunk);
    } else {
      ReadPass(f, chunk);
    }
    if (f->hurry.load(std::memory_order_relaxed) == 0) usleep(kPassSleepUs);
  }
  return 0;
}

// Opens `path`; with kAsyncFileTrustedLinks a symbolic link at `path` is
// followed only when root or the effective user owns it (a link in a shared
// directory that another user planted is refused with ELOOP).  The link is
// examined only after O_NOFOLLOW met it: a name that was no link then
// cannot become one in between.
int OpenPath(const char *path, int oflags, mode_t mode, unsigned options) {
  if ((options & qor::kAsyncFileTrustedLinks) == 0) return open(path, oflags, mode);
  int fd = open(path, oflags | O_NOFOLLOW, mode);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    errno = ELOOP;
    return -1;
  }
  return open(path, oflags, mode);
}

// Opens the record's file without blocking (a FIFO without a peer, a
// terminal): write mode read-write, appending or truncating; read mode
// read-only, never truncating.  A regular file gets a blocking descriptor
// back; anything else keeps it non-blocking (and `polled`), or is refused
// with kAsyncFileRegularOnly.
int OpenFile(QorAsyncFile *f, unsigned options) {
  const unsigned fl = f->flags.load(std::memory_order_relaxed);
  int oflags = O_CLOEXEC | O_CREAT | O_NOCTTY | O_NONBLOCK;
  if ((fl & kWriteMode) != 0) {
    oflags |= O_RDWR | ((fl & kAppend) != 0 ? O_APPEND : O_TRUNC);
  } else {
    oflags |= O_RDONLY;  // a reader never truncates
  }
  int fd = OpenPath(f->path, oflags, static_cast<mode_t>(f->mode), options);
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
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && (options & qor::kAsyncFileRegularOnly) != 0)) {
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
  qor::CopyText(f->path, path);
  f->userContext = userContext;
  f->flags.store(flags & ~kClosing, std::memory_order_relaxed);
  f->mode = mode;
  f->blockSize = blockSize;
  f->writeCallback = writeCallback;
  f->readCallback = readCallback;

  f->cache = QorCacheBufferCreate(blockSize * kBlocks, 0);
  if (f->cache != nullptr) {
    f->thread = QorThreadCreate(path, 0, f, nullptr, nullptr, nullptr, QorAsyncFileProcessThread, nullptr, nullptr);
  }
  if (f->thread == nullptr) {  // the one way back: release what was made
    QorAsyncFileRelease(f);
    return nullptr;
  }
  // Measured peak 12 KiB; the user's notifications run here too: 256 KiB.
  QorThreadSetStackSize(f->thread, 256 * 1024);
  f->fd = OpenFile(f, openOptions);
  if (f->fd < 0) {
    QOR_LOG_RAW("FD %d, %s Write Failed!\n", f->fd, f->path);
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
    if (void (*pause)(QorAsyncFile *) = gWriterPause.load(std::memory_order_acquire)) pause(f);
    r = QorCacheBufferPutData(f->cache, data, length);
    if (r != length) SetPending(f, f->writePending);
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
// put, the buffer is empty and the worker has no chunk in hand.  Gives up,
// false, once nothing has moved for `stallUs` (a target that stopped
// taking bytes).  An empty buffer costs no sleep.
bool DrainClosing(QorAsyncFile *f, uint64_t stallUs) {
  uint32_t seen = f->moved.load(std::memory_order_relaxed);
  uint64_t since = QorUpTicksUs();
  while (f->writers.load(std::memory_order_seq_cst) != 0 || QorCacheBufferGetLen(f->cache) != 0 ||
         f->busy.load(std::memory_order_seq_cst) != 0) {
    usleep(kDrainPollUs);
    const uint32_t now = f->moved.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      since = QorUpTicksUs();
    } else if (QorUpTicksUs() - since >= stallUs && f->writers.load(std::memory_order_seq_cst) == 0) {
      return false;
    }
  }
  return true;
}

// The lost-bytes line for a drain that gave up: what is still buffered and
// what is left of the worker's chunk.
void ReportUndrained(QorAsyncFile *f) {
  const int lost = QorCacheBufferGetLen(f->cache) + f->unwritten.load(std::memory_order_relaxed);
  if (lost > 0) {
    QOR_LOG_ERROR("Write (%s) Failed errno %d, %d bytes lost!\n", f->path, f->lastError.load(std::memory_order_relaxed),
                  lost);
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
    QorThreadStop(f->thread);
    QorThreadDestroy(f->thread);
  }
  if (f->fd >= 0) close(f->fd);
  if (f->cache != nullptr) QorCacheBufferDestroy(f->cache);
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

void AsyncFileDrainForExit(QorAsyncFile *held, uint64_t stallUs) {
  if (!IsWriteMode(held)) return;
  SetClosing(held);
  held->hurry.store(1, std::memory_order_relaxed);
  if (!DrainClosing(held, stallUs)) ReportUndrained(held);
}

uint64_t AsyncFileSetStallLimitUs(uint64_t us) { return gStallLimitUs.exchange(us); }

void AsyncFileSetWriterPause(void (*pause)(QorAsyncFile *file)) { gWriterPause.store(pause, std::memory_order_release); }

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
  if (r < size) SetPending(f, f->readPending);
  return r;
}

int QorAsyncFileDestroy(QorAsyncFile *file) {
  FileRef ref(file);
  if (!ref) return -EINVAL;
  if (!ref.ClaimDestroy()) return -EINVAL;  // another destroy owns the creation reference
  QorAsyncFile *f = ref.get();
  SetClosing(f);
  const bool drained = !IsWriteMode(f) || DrainClosing(f, gStallLimitUs.load(std::memory_order_relaxed));
  // Returns once the worker's loop has ended (its last chunk is written,
  // unless the drain gave up on the target) and the thread is joined.
  QorThreadStop(f->thread);
  if (!drained) ReportUndrained(f);
  return ref.FinishDestroy() ? 0 : 1;
}
