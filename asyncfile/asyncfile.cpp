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
//
// Locks: the record lock guards only the changes of readPending,
// writePending and the closing bit.  It is never held while the cache
// buffer, the thread module or the registry is called, nor while the
// descriptor is used or a callback runs.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "asyncfile/asyncfile_internal.h"
#include "core/alloc.h"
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
constexpr unsigned kClosing = 0x8000u;  // set by Destroy; never accepted from a caller
constexpr int kBlocks = 256;
constexpr int kChunk = 1024;
constexpr useconds_t kPassSleepUs = 1000;
constexpr useconds_t kIdleSleepUs = 10000;
constexpr useconds_t kRetrySleepUs = 1000;
constexpr useconds_t kDrainPollUs = 10000;
constexpr size_t kPathSize = 4096;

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
  qor::Mutex lock;
  // Writes in progress: counted from before their closing test to the end
  // of their put (see the top of the file).
  std::atomic<int> writers;
  // Worker only: a run of failed writes is reported once.
  int writeFailing;
};

namespace {

qor::ModuleSet QorAsyncFileSetObj("QorAsyncFileSet");

QorObjectSet *QorAsyncFileSet() { return QorAsyncFileSetObj.Get(); }

void QorAsyncFileRelease(void *handle);

using FileRef = qor::ObjectRef<QorAsyncFile>;

bool IsClosing(const QorAsyncFile *f) { return (f->flags.load(std::memory_order_seq_cst) & kClosing) != 0; }
bool IsWriteMode(const QorAsyncFile *f) { return (f->flags.load(std::memory_order_relaxed) & kWriteMode) != 0; }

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

// Writes the whole chunk: short writes and EINTR are retried.  A hard error
// drops the rest of the chunk (it has left the buffer and waiting would stall
// the drain for ever); the first failure of a run says so, once.
void WriteChunk(QorAsyncFile *f, const unsigned char *chunk, int n) {
  int done = 0;
  while (done < n) {
    ssize_t w = write(f->fd, chunk + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    int err = w < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (f->writeFailing == 0) {
      f->writeFailing = 1;
      QOR_LOG_ERROR("Write (%s) Failed errno %d, %d bytes lost!\n", f->path, err, n - done);
    }
    return;
  }
  f->writeFailing = 0;
}

void WritePass(QorAsyncFile *f, unsigned char *chunk) {
  if (QorCacheBufferGetLen(f->cache) == 0) {
    usleep(kIdleSleepUs);
    return;
  }
  int n = QorCacheBufferGetData(f->cache, chunk, kChunk);
  if (n <= 0) return;
  WriteChunk(f, chunk, n);
  if (f->writeCallback != nullptr && TakePending(f, f->writePending)) f->writeCallback(f, f->userContext, chunk, n);
}

void ReadPass(QorAsyncFile *f, unsigned char *chunk) {
  if (QorCacheBufferGetLen(f->cache) + kChunk >= QorCacheBufferGetSize(f->cache)) {
    usleep(kIdleSleepUs);
    return;
  }
  // End of file or an error: nothing now, the next pass reads again, so the
  // reader follows a file that keeps growing.
  ssize_t r = read(f->fd, chunk, kChunk);
  if (r <= 0) return;
  int n = QorCacheBufferPutData(f->cache, chunk, static_cast<int>(r));
  if (f->readCallback != nullptr && TakePending(f, f->readPending)) f->readCallback(f, f->userContext, chunk, n);
}

// The worker's loop callback: stays in its own loop while the thread runs.
int QorAsyncFileProcessThread(QorThread *thread, void *context) {
  FileRef ref(QorAsyncFileSetObj, context, QorAsyncFileRelease);
  if (!ref) return 0;
  QorAsyncFile *f = ref.get();
  unsigned char chunk[kChunk];
  const bool writer = IsWriteMode(f);
  while (QorThreadIsRunning(thread) != 0) {
    if (f->fd < 0 || f->cache == nullptr) {
      usleep(kIdleSleepUs);  // nothing will ever move: just wait for the stop
      continue;
    }
    if (writer) {
      WritePass(f, chunk);
    } else {
      ReadPass(f, chunk);
    }
    usleep(kPassSleepUs);
  }
  return 0;
}

int OpenFile(const QorAsyncFile *f, int extraOpenFlags) {
  const unsigned fl = f->flags.load(std::memory_order_relaxed);
  int oflags = O_CLOEXEC | O_CREAT | extraOpenFlags;
  if ((fl & kWriteMode) != 0) {
    oflags |= O_WRONLY | ((fl & kAppend) != 0 ? O_APPEND : O_TRUNC);
  } else {
    oflags |= O_RDONLY;  // a reader never truncates
  }
  int fd = open(f->path, oflags, static_cast<mode_t>(f->mode));
  if (fd >= 0 && (fl & (kWriteMode | kAppend)) == 0) {
    // Read mode without append: only what is added from now on comes out.
    lseek(fd, 0, SEEK_END);
  }
  return fd;
}

// Builds an unregistered record with its buffer, worker (not started) and
// descriptor; null when the record, buffer or worker cannot be made.
QorAsyncFile *QorAsyncFileAllocAndInit(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                                       QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback,
                                       int extraOpenFlags) {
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
  if (f->cache == nullptr) {
    QorAsyncFileRelease(f);
    return nullptr;
  }
  f->thread = QorThreadCreate(path, 0, f, nullptr, nullptr, nullptr, QorAsyncFileProcessThread, nullptr, nullptr);
  if (f->thread == nullptr) {
    QorAsyncFileRelease(f);
    return nullptr;
  }
  // Measured peak 12 KiB; the user's notifications run here too: 256 KiB.
  QorThreadSetStackSize(f->thread, 256 * 1024);
  f->fd = OpenFile(f, extraOpenFlags);
  if (f->fd < 0) {
    QOR_LOG_RAW("FD %d, %s Write Failed!\n", f->fd, f->path);
  } else {
    QOR_LOG_RAW("Open Async File (%s)!\n", f->path);
  }
  return f;
}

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
    r = QorCacheBufferPutData(f->cache, data, length);
    if (r != length) SetPending(f, f->writePending);
  }
  f->writers.fetch_sub(1, std::memory_order_seq_cst);
  return r;
}

}  // namespace

namespace qor {

QorAsyncFile *AsyncFileCreate(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                              QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback,
                              int extraOpenFlags) {
  QorAsyncFile *f = QorAsyncFileAllocAndInit(path, flags, mode, blockSize, userContext, writeCallback, readCallback,
                                             extraOpenFlags);
  if (f == nullptr) return nullptr;
  if (QorAsyncFileSet() == nullptr) {
    // Registered in the registry's fallback set, the handle would become
    // unknown as soon as a later call manages to create the module's set.
    QorAsyncFileRelease(f);
    return nullptr;
  }
  if (RegisterOrRelease(QorAsyncFileSetObj, f, QorAsyncFileRelease) == nullptr) return nullptr;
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

QorAsyncFile *AsyncFileHold(QorAsyncFile *file) {
  if (file == nullptr) return nullptr;
  return static_cast<QorAsyncFile *>(QorObjectGet(QorAsyncFileSet(), file));
}

void AsyncFileDrop(QorAsyncFile *file) { QorObjectPut(QorAsyncFileSet(), file, QorAsyncFileRelease); }

bool AsyncFileOpenFailed(const QorAsyncFile *held) { return held->fd < 0; }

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
  FileRef ref(QorAsyncFileSetObj, file, QorAsyncFileRelease);
  if (!ref) return -EINVAL;
  return WriteHeld(ref.get(), data, length);
}

int QorAsyncFileWriteLoop(QorAsyncFile *file, const void *data, int length) {
  if (BadData(data, length)) return -EINVAL;
  if (length == 0) return 0;
  // One reference for the whole loop: the record cannot go while we wait,
  // and a destroy that starts meanwhile ends the loop with -22.
  FileRef ref(QorAsyncFileSetObj, file, QorAsyncFileRelease);
  if (!ref) return -EINVAL;
  return qor::AsyncFileWriteLoopHeld(ref.get(), data, length);
}

int QorAsyncFileRead(QorAsyncFile *file, void *buffer, int size) {
  FileRef ref(QorAsyncFileSetObj, file, QorAsyncFileRelease);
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
  FileRef ref(QorAsyncFileSetObj, file, QorAsyncFileRelease);
  if (!ref) return -EINVAL;
  QorAsyncFile *f = ref.get();
  {
    qor::MutexLock l(f->lock);
    const unsigned fl = f->flags.load(std::memory_order_relaxed);
    if ((fl & kClosing) != 0) return -EINVAL;  // another destroy owns the creation reference
    f->flags.store(fl | kClosing, std::memory_order_seq_cst);
  }
  if (IsWriteMode(f)) {
    // Writers that passed their closing test finish their put first; then
    // the worker empties the buffer.  An empty buffer costs no sleep.
    while (f->writers.load(std::memory_order_seq_cst) != 0 || QorCacheBufferGetLen(f->cache) != 0) {
      usleep(kDrainPollUs);
    }
  }
  // Returns once the worker's loop has ended (its last chunk is written) and
  // the thread is joined.
  QorThreadStop(f->thread);
  ref.Drop();
  return ref.DropAnother(f) ? 0 : 1;
}
