/* SPDX-License-Identifier: MIT */
// asyncfile/asyncfile_internal.h - what the asynchronous log and the
// exercise need of the asynchronous file beyond its public API: creation
// with open options (links followed only when trusted, regular files
// only), the module's frame (its set, release function and scoped
// reference, so that a handle read from a shared pointer is pinned before
// it is used), and the drain at exit.  Also the log's message formatter,
// its line framing and the test hooks, for white-box tests.
#ifndef QOR_ASYNCFILE_ASYNCFILE_INTERNAL_H
#define QOR_ASYNCFILE_ASYNCFILE_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/module.h"
#include "core/testpoint.h"
#include "qor/asyncfile.h"

namespace qor {

// Open options of AsyncFileCreate.  kAsyncFileTrustedLinks: a symbolic link
// at the path is followed only when root or the effective user owns it,
// others fail the open (for fixed names in shared directories).
// kAsyncFileRegularOnly: anything but a regular file fails the open, except
// a character device reached through a link kAsyncFileTrustedLinks
// followed (opened non-blocking, as every special file is).
// kAsyncFileLines: the file holds lines (a log): after bytes were dropped,
// writing resumes at a line's start and a line cut in the file is ended.
// kAsyncFileRetryOpen: a failed open is tried again by the worker, 1 s
// later and then at doubling intervals up to 4 s, until it works (writes
// give -EINVAL meanwhile); the logs' option.
constexpr unsigned kAsyncFileTrustedLinks = 1u;
constexpr unsigned kAsyncFileRegularOnly = 2u;
constexpr unsigned kAsyncFileLines = 4u;
constexpr unsigned kAsyncFileRetryOpen = 8u;

// QorAsyncFileCreate with open options.
QorAsyncFile *AsyncFileCreate(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                              QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback,
                              unsigned openOptions);

// The module's object set "QorAsyncFileSet" and its release function.
// Constant-initialised (ModuleSet's constructor is constexpr): nothing runs
// at load time.
extern ModuleSet QorAsyncFileSetObj;  // NOLINT(bugprone-dynamic-static-initializers): constexpr constructor
void QorAsyncFileRelease(void *handle);

// A scoped registry reference on an asynchronous file: the frame's
// ObjectRef with this module's set and release function.
class AsyncFileRef : public ObjectRef<QorAsyncFile> {
 public:
  explicit AsyncFileRef(const void *file) : ObjectRef<QorAsyncFile>(QorAsyncFileSetObj, file, QorAsyncFileRelease) {}
};

// True while the held file is not open: its open failed at creation, and
// (with kAsyncFileRetryOpen) no later try has worked yet.  Once open, a
// file stays open.
bool AsyncFileOpenFailed(const QorAsyncFile *held);

// True for the first caller only: the one that reports the failed open.
bool AsyncFileReportOpenFailure(QorAsyncFile *held);

// For a process that is exiting: closes a held write-mode file to writers
// and waits, the worker no longer pausing between chunks, until every byte
// taken is written, or nothing has moved for `stallUs` (then the lost-bytes
// line says how many were not; a regular file too).  A run of failed
// writes still under way prints its total.  Leaves the worker running and the record
// registered.
void AsyncFileDrainForExit(QorAsyncFile *held, uint64_t stallUs);

// QorAsyncFileWriteLoop on a file the caller holds (length > 0, data valid).
int AsyncFileWriteLoopHeld(QorAsyncFile *file, const void *data, int length);

// Formats a log message like vsnprintf(out, QOR_ASYNC_LOG_MAX_LINE + 1,
// format, ap), the common conversions without the C library and no field
// made wider than the line; returns the length kept (where the C library
// fails part-way, the text before the failing directive), or -1 (possibly
// after consuming some of `ap`) when the format needs vsnprintf (positional
// arguments, %n).  `out` holds at least QOR_ASYNC_LOG_MAX_LINE + 1 bytes.
int AsyncLogFormatFast(char *out, const char *format, va_list ap);

// Frames a log line "[tag][time:<s>:<mmm>]<msg>" into `out` (at least
// QOR_ASYNC_LOG_MAX_LINE + 1 bytes), cut to QOR_ASYNC_LOG_MAX_LINE
// characters and terminated; returns its length.
int AsyncLogFrame(char *out, const char *tag, const timespec &ts, const char *msg, size_t msgLen);

// Test hooks of the asynchronous file.  AsyncFileSetStallLimitUs sets how
// long a destroy waits without any byte moving before it gives up (5 s
// unless a test sets it) and returns the previous value.
// AsyncFileSetWriterPause makes every write call `pause` between its closing
// test and its put (null: no pause).  AsyncFileSetArmPause makes a write
// whose put came up short call `pause` before it arms the write
// notification.
#if QOR_TEST_HOOKS_ON
uint64_t AsyncFileSetStallLimitUs(uint64_t us);
void AsyncFileSetWriterPause(void (*pause)(QorAsyncFile *file));
void AsyncFileSetArmPause(void (*pause)(QorAsyncFile *file));
#endif

// Test hooks of the default log.  AsyncLogUseDefaultPath makes `path` (a
// string that outlives its use; null: QOR_ASYNC_LOG_DEFAULT_PATH) the file of
// the next default log; call it while no default log exists.
// AsyncLogDestroyDefault destroys the default log as QorAsyncLogDestroy
// destroys a log (the next null-handle call creates it again): its result,
// or -EINVAL when there is none.
#if QOR_TEST_HOOKS_ON
void AsyncLogUseDefaultPath(const char *path);
int AsyncLogDestroyDefault();
#endif

}  // namespace qor

#endif  // QOR_ASYNCFILE_ASYNCFILE_INTERNAL_H
