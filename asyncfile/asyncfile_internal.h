// asyncfile/asyncfile_internal.h - what the asynchronous log needs of the
// asynchronous file beyond its public API: creation with extra open flags
// (the default log refuses symbolic links), and a registry reference held
// across several calls, so that a handle read from a shared pointer is pinned
// before it is used.  Also the log's line framing, for white-box tests.
#ifndef QOR_ASYNCFILE_ASYNCFILE_INTERNAL_H
#define QOR_ASYNCFILE_ASYNCFILE_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#include "qor/asyncfile.h"

namespace qor {

// QorAsyncFileCreate with `extraOpenFlags` or'ed into the open flags.
QorAsyncFile *AsyncFileCreate(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                              QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback,
                              int extraOpenFlags);

// Takes a registry reference on `file`: returns it, or null when the handle
// is not registered.  Every successful hold needs one AsyncFileDrop.
QorAsyncFile *AsyncFileHold(QorAsyncFile *file);
void AsyncFileDrop(QorAsyncFile *file);

// True when the held file's open failed at creation (its descriptor is set
// once, before the record is registered, and never changes).
bool AsyncFileOpenFailed(const QorAsyncFile *held);

// QorAsyncFileWriteLoop on a file the caller holds (length > 0, data valid).
int AsyncFileWriteLoopHeld(QorAsyncFile *file, const void *data, int length);

// Formats a log message like vsnprintf(out, QOR_ASYNC_LOG_MAX_LINE + 1,
// format, ap) for the common conversions, without the C library's stream
// machinery; returns the length kept, or -1 (possibly after consuming some
// of `ap`) when the format needs vsnprintf.  `out` holds at least
// QOR_ASYNC_LOG_MAX_LINE + 1 bytes.
int AsyncLogFormatFast(char *out, const char *format, va_list ap);

// Frames a log line "[tag][time:<s>:<mmm>]<msg>" into `out` (at least
// QOR_ASYNC_LOG_MAX_LINE + 1 bytes), cut to QOR_ASYNC_LOG_MAX_LINE
// characters and terminated; returns its length.
int AsyncLogFrame(char *out, const char *tag, const timespec &ts, const char *msg, size_t msgLen);

// Scoped hold: the reference is dropped when the scope ends.
class AsyncFileHolder {
 public:
  explicit AsyncFileHolder(QorAsyncFile *file) : file_(file != nullptr ? AsyncFileHold(file) : nullptr) {}
  // Adopts a reference the caller already took.
  struct Adopt {};
  AsyncFileHolder(QorAsyncFile *held, Adopt) : file_(held) {}
  ~AsyncFileHolder() {
    if (file_ != nullptr) AsyncFileDrop(file_);
  }
  AsyncFileHolder(const AsyncFileHolder &) = delete;
  AsyncFileHolder &operator=(const AsyncFileHolder &) = delete;
  QorAsyncFile *get() const { return file_; }

 private:
  QorAsyncFile *file_;
};

}  // namespace qor

#endif  // QOR_ASYNCFILE_ASYNCFILE_INTERNAL_H
