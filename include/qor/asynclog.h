/* SPDX-License-Identifier: MIT */
/**
 * @file qor/asynclog.h
 * @brief asynchronous logs: time-stamped lines appended to a file
 * by an asynchronous file's worker, so callers never wait for the disk.
 *
 * Conventions
 *  - A log is an asynchronous file (qor/asyncfile.h) opened in write mode
 *    for appending, permission bits 0666 (less the umask: a log is data,
 *    never executable), with a 1 MiB buffer; its handle is that file's
 *    handle.  A log file is never truncated, rotated or deleted.
 *  - A NULL log handle means the process-wide default log,
 *    QOR_ASYNC_LOG_DEFAULT_PATH, created on the first NULL-handle call that
 *    passes the level test.  A symbolic link there is followed only when
 *    root or the process's effective user owns it (one planted by another
 *    user is refused).  Only a regular file is accepted there, or a
 *    character device reached through such a link (a link to /dev/null
 *    throws the log away), opened without blocking; a FIFO or another
 *    special file at its place is refused like a failed open, without
 *    blocking.
 *  - A log whose file cannot be opened (no descriptor left, a directory
 *    not there yet), the default log as any other, tries the open again on
 *    its worker thread: one second after the failure, then at doubling
 *    intervals up to 4 seconds while it keeps failing.  Until one works its
 *    lines give -22; the raw open-failure line is printed at creation and
 *    the "ret -22" line for the first lost line only, and the raw
 *    "Open Async File (<path>)!" line when the open works.
 *  - Nobody destroys the default log: when the process exits normally
 *    (return from main, exit() on any thread, after the atexit handlers)
 *    the library drains it, so every line reported as taken reaches the
 *    file; lines logged after that get -22.  A process that ends any
 *    other way (_exit(), quick_exit(), abort(), a signal) loses what the
 *    default log still held: the lines of the last few milliseconds, or
 *    up to its whole buffer while lines come faster than the file takes
 *    them.  A log of the caller's own is drained by QorAsyncLogDestroy
 *    only: destroy it before the process ends.
 *  - The default log's worker thread runs until the process ends, so a
 *    process whose own threads all leave with pthread_exit() (main's
 *    included) does not end once it has used the default log: end it with
 *    exit() or a return from main.
 *  - A child made by fork() leaves the default log it inherited to its
 *    parent (which writes what the parent logged): the child's first
 *    NULL-handle call creates a default log of the child's own, appending
 *    to the same file.  A log of the caller's own has no worker in the
 *    child: use it in one process only.
 *  - Line format, byte for byte: "[TAG][time:S:MMM]MESSAGE", where
 *    S are the whole seconds of CLOCK_MONOTONIC in decimal and MMM its
 *    milliseconds, three digits; without a tag the message alone.  Nothing
 *    is added (no newline).  The message is cut to 4094 characters, and so
 *    is the framed line.
 *  - Results are byte counts or negative errno values; every failure after
 *    the level test also prints the ERROR line "ret <result>", except the
 *    later lines lost while a log's file is not open (one line for that
 *    outage).
 *  - Every function may be called from any thread, for the same or
 *    different logs.  Lines are not serialised: a line that enters a full
 *    buffer in pieces may have other callers' text between its pieces.
 */
#ifndef QOR_ASYNCLOG_H
#define QOR_ASYNCLOG_H

#include <stdint.h>

#include "qor/asyncfile.h"
#include "qor/export.h"

QOR_BEGIN_DECLS

/** The default log's file. */
#define QOR_ASYNC_LOG_DEFAULT_PATH "/tmp/qorasynclog.txt"
/** Most characters of a message, and of a framed line. */
#define QOR_ASYNC_LOG_MAX_LINE 4094

/** @cond QOR_INTERNAL */
#if defined(__GNUC__) || defined(__clang__)
#define QOR_ASYNC_LOG_PRINTF_(f, a) __attribute__((format(printf, f, a)))
#else
#define QOR_ASYNC_LOG_PRINTF_(f, a)
#endif
/** @endcond */

/**
 * @brief Create a log appending to @p path.
 *
 * As QorAsyncFileCreate(path, QOR_ASYNC_FILE_WRITE |
 * QOR_ASYNC_FILE_APPEND, 0666, 4096, NULL, NULL, NULL), except that a
 * failed open is tried again.  When the file cannot be opened the handle
 * is still returned (the raw open-failure line is printed), and lines
 * written to it fail with -22 until the log's worker has opened the file
 * (see the conventions above).
 *
 * @param[in] path File to append to (created when missing).
 * @return The log's handle, or NULL when @p path is NULL or empty or the
 *         log could not be created.
 * @note Call QorAsyncLogDestroy once for every log created.
 */
QOR_API QorAsyncFile *QorAsyncLogCreate(const char *path);

/**
 * @brief Destroy a log once everything written to it is in its file.
 *
 * Exactly QorAsyncFileDestroy(log).  A NULL @p log destroys nothing (the
 * default log is drained at exit instead), so a cleanup after a failed
 * QorAsyncLogCreate never takes the default log from its other users.
 *
 * @param[in] log Handle from QorAsyncLogCreate.
 * @retval 0   The log was released by this call.
 * @retval 1   Another call still holds the log; the last of them releases
 *             it.
 * @retval -22 (-EINVAL) NULL, an unknown handle, or another destroy of the
 *             same log is under way.
 */
QOR_API int QorAsyncLogDestroy(QorAsyncFile *log);

/**
 * @brief Append one formatted, time-stamped line to a log.
 *
 * When @p level is below @p minLevel nothing else happens: no formatting,
 * no clock read, no lock, and the default log is not created.  Otherwise
 * the message is formatted (cut to 4094 characters; where the C library
 * fails part-way, for instance on a wide character the locale cannot
 * encode, the text formatted so far), framed as described above with the
 * monotonic clock read once after formatting, and put into the log's
 * buffer, waiting (1 ms steps) while the buffer is full.
 *
 * @param[in] log      Handle from QorAsyncLogCreate, or NULL for the
 *                     default log.
 * @param[in] level    The line's level.
 * @param[in] minLevel Threshold: the line is written when
 *                     @p level >= @p minLevel (unsigned).
 * @param[in] tag      Tag of the frame, or NULL for the bare message.
 * @param[in] format   printf-style format of the message, then its
 *                     arguments.
 * @return 0 when the level test dropped the line (or the line is empty);
 *         otherwise the length of the framed text, all of it in the log's
 *         buffer when the call returns.
 * @retval -22 (-EINVAL) Unknown or destroyed handle, NULL @p format, the
 *             log's file is not open (yet), the default log could not be
 *             created, or the log started being destroyed during the call.
 * @retval -5  (-EIO) @p log is an asynchronous file in read mode.
 * @retval -35 (-EDEADLK) Called from a notification callback of @p log
 *             itself, and its buffer was full (see QorAsyncFileWriteLoop).
 */
QOR_API int QorAsyncLog(QorAsyncFile *log, uint32_t level, uint32_t minLevel, const char *tag, const char *format, ...)
    QOR_ASYNC_LOG_PRINTF_(5, 6);

QOR_END_DECLS

#endif /* QOR_ASYNCLOG_H */
