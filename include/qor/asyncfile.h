/* SPDX-License-Identifier: MIT */
/**
 * @file qor/asyncfile.h
 * @brief asynchronous files: file I/O moved off the caller's
 * thread by a worker thread through a cache buffer.
 *
 * Conventions
 *  - An asynchronous file owns one descriptor, one cache buffer of
 *    256 x blockSize bytes and one worker thread (named after the path).
 *    In write mode callers put bytes into the buffer and return at once; the
 *    worker writes them to the file in chunks of at most 1024 bytes, about
 *    one chunk per millisecond.  In read mode the worker reads the file in
 *    chunks of at most 1024 bytes into the buffer and callers take them out.
 *    QorAsyncFileSetPace chooses larger chunks and a shorter pause.  A worker
 *    with nothing to do (an empty buffer in write mode, a full one in read
 *    mode) sleeps until a write (a read) changes that: an idle file costs
 *    no wake-ups.
 *  - A QorAsyncFile handle is validated on every call through the object
 *    registry (set "QorAsyncFileSet"): a stale or foreign handle is refused
 *    with -22 (-EINVAL) and never dereferenced.
 *  - Results are byte counts (0 or more) or negative errno values: -22
 *    (-EINVAL) for bad arguments, an unknown handle, a file whose open failed
 *    or one being destroyed; -5 (-EIO) for an operation in the wrong
 *    direction.
 *  - Every function may be called from any thread, on the same file at
 *    once.  Notification callbacks run on the worker thread with no lock of
 *    the library held.
 *  - Every descriptor is opened close-on-exec, without becoming a
 *    controlling terminal, above the standard streams (0, 1 and 2, also
 *    when the process was started without them, so that nothing written to
 *    them lands in the file), and without blocking: a FIFO, pipe, terminal or
 *    device as the path never blocks a creation.  Such a target keeps a
 *    non-blocking descriptor, which the worker waits for with short polls,
 *    so a destroy is never kept waiting by it for long.  The worker runs
 *    with SIGPIPE blocked: a broken pipe is a write error, printed as one.
 *  - A write the system refuses (no space, a file-size limit, a failed file
 *    system) loses the rest of its chunk.  A run of such failures prints the
 *    ERROR line "Write (PATH) Failed errno E, N bytes lost!" when it starts
 *    and "Write (PATH) Failed errno E, N bytes lost in all!", the exact
 *    total of bytes taken and never written, when it ends: at the next
 *    write that succeeds, or at destroy.  An asynchronous log
 *    (qor/asynclog.h) then goes on at the start of a line: the rest of a
 *    line whose start was lost is dropped (and counted), and a line cut in
 *    the file is ended with a newline first.
 *  - Nothing drains a file at process exit: bytes taken by a write are sure
 *    to reach the file only through QorAsyncFileDestroy, so destroy every
 *    write-mode file before the process ends.  (The default log of
 *    qor/asynclog.h is the exception: the library drains it at exit.)
 */
#ifndef QOR_ASYNCFILE_H
#define QOR_ASYNCFILE_H

#include "qor/export.h"

QOR_BEGIN_DECLS

/** An asynchronous file (opaque). */
typedef struct QorAsyncFile QorAsyncFile;

/**
 * Notification callback, called on the worker thread, whose stack is
 * 256 KiB (the worker itself needs about 12 KiB of it): keep large buffers
 * off the stack in a callback.
 *
 * @param file        The file's handle.
 * @param userContext The pointer given at creation (never dereferenced).
 * @param chunk       The chunk the worker has just moved: written to the
 *                    file (write mode) or put into the buffer (read mode).
 *                    Valid only during the call.
 * @param length      Length of @p chunk in bytes.
 * @return Ignored.
 * @warning Must not call QorAsyncFileDestroy or QorAsyncFileWriteLoop on
 *          @p file: they wait for the very worker that runs the callback
 *          (the loop, when the buffer is full).  A loop (or a QorAsyncLog
 *          line) made here anyway that finds the buffer full returns -35
 *          (-EDEADLK) instead of waiting for ever.
 */
typedef int (*QorAsyncFileNotifyFn)(QorAsyncFile *file, void *userContext, const void *chunk, int length);

/** Creation flag value: read mode (bit 0 clear). */
#define QOR_ASYNC_FILE_READ 0x0u
/** Creation flag: write mode. */
#define QOR_ASYNC_FILE_WRITE 0x1u
/**
 * Creation flag: append.  Write mode: keep the existing content and add to
 * its end (without it the file is truncated).  Read mode: read the existing
 * content from its start (without it reading starts at the current end, so
 * only bytes added afterwards come out).  A file is never truncated in read
 * mode.
 */
#define QOR_ASYNC_FILE_APPEND 0x2u

/** Smallest block size; the buffer holds 256 blocks. */
#define QOR_ASYNC_FILE_MIN_BLOCK 1024
/** Largest block size; the buffer holds 256 blocks. */
#define QOR_ASYNC_FILE_MAX_BLOCK 8192

/** Bytes the worker moves per pass unless QorAsyncFileSetPace says more. */
#define QOR_ASYNC_FILE_DEFAULT_PASS 1024
/** Largest chunk of QorAsyncFileSetPace. */
#define QOR_ASYNC_FILE_MAX_PASS 65536
/** The worker's pause after each pass with work, in microseconds, unless
 *  QorAsyncFileSetPace says otherwise. */
#define QOR_ASYNC_FILE_DEFAULT_PAUSE_US 1000
/** Longest pause of QorAsyncFileSetPace, in microseconds. */
#define QOR_ASYNC_FILE_MAX_PAUSE_US 1000000

/**
 * @brief Create an asynchronous file and start its worker.
 *
 * Opens @p path (created with @p mode when missing): write mode
 * read-write, appending or truncating as QOR_ASYNC_FILE_APPEND says; read
 * mode read-only.  On success the raw line "Open Async File (<path>)!" is
 * printed; when the open fails, the raw line "FD -1, <path> Write Failed!"
 * is printed and the handle is still returned: writes to it give -22, reads
 * give 0 (read mode) or -5 (write mode), destroy works.
 *
 * @param[in] path          File to open; at most 4095 characters are used.
 * @param[in] flags         QOR_ASYNC_FILE_WRITE and/or QOR_ASYNC_FILE_APPEND;
 *                          bit 15 is reserved and ignored, other bits are
 *                          kept without effect.
 * @param[in] mode          Permission bits for a created file (reduced by
 *                          the process's umask), e.g. 0777; only the bits
 *                          of 0777 are used (never setuid, setgid, sticky).
 * @param[in] blockSize     Clamped to 1024..8192; the buffer holds 256
 *                          blocks (256 KiB to 2 MiB).
 * @param[in] userContext   Passed to both callbacks; may be NULL.
 * @param[in] writeCallback Called once after the worker has written a chunk
 *                          following a write that found the buffer full; may
 *                          be NULL.
 * @param[in] readCallback  Called once after the worker has put a chunk into
 *                          the buffer following a read that came back short;
 *                          may be NULL.
 * @return The handle, with the creation reference owned by the caller; NULL
 *         when @p path is NULL or empty, memory ran out, or the worker could
 *         not be created or started (everything made so far is released).
 * @note Call QorAsyncFileDestroy once for every file created.
 */
QOR_API QorAsyncFile *QorAsyncFileCreate(const char *path, unsigned flags, int mode, int blockSize, void *userContext,
                                         QorAsyncFileNotifyFn writeCallback, QorAsyncFileNotifyFn readCallback);

/**
 * @brief Put up to @p length bytes into a write-mode file's buffer; never
 *        waits.
 *
 * Stores what fits.  When that is less than @p length, the write
 * notification is armed: writeCallback runs after the worker's next chunk.
 *
 * @param[in] file   Handle from QorAsyncFileCreate.
 * @param[in] data   Bytes to write; not retained.  May be NULL when
 *                   @p length is 0.
 * @param[in] length Number of bytes offered, 0 or more.
 * @return Bytes taken, 0 to @p length (less than @p length when the buffer
 *         is full).
 * @retval -22 (-EINVAL) Unknown handle, negative @p length, NULL @p data
 *             with a positive @p length, failed open, or the file is being
 *             destroyed.
 * @retval -5  (-EIO) The file is in read mode.
 */
QOR_API int QorAsyncFileWrite(QorAsyncFile *file, const void *data, int length);

/**
 * @brief Put all @p length bytes into a write-mode file's buffer, waiting
 *        while it is full.
 *
 * Retries every millisecond until the last byte is in the buffer.  Bytes of
 * other writers may come between the pieces of a call that had to wait.
 *
 * @param[in] file   Handle from QorAsyncFileCreate.
 * @param[in] data   Bytes to write; not retained.
 * @param[in] length Number of bytes, 0 or more.
 * @warning Never call from a notification callback of the same file: with
 *          the buffer full it would have to wait for its own worker.
 * @return @p length once every byte is in the buffer (0 for a @p length of
 *         0, without looking at the handle).
 * @retval -22 (-EINVAL) As for QorAsyncFileWrite; also when the file starts
 *             being destroyed while the call waits (part of the bytes may
 *             then have been taken).
 * @retval -5  (-EIO) The file is in read mode.
 * @retval -35 (-EDEADLK) Called from a notification callback of the same
 *             file, and the buffer was full (part of the bytes may have
 *             been taken).
 */
QOR_API int QorAsyncFileWriteLoop(QorAsyncFile *file, const void *data, int length);

/**
 * @brief Take up to @p size buffered bytes of a read-mode file; never waits.
 *
 * Delivers what is buffered, up to @p size bytes.  When that is less than
 * @p size (also 0), the read notification is armed: readCallback runs after
 * the worker has next put bytes into the buffer.  The worker follows the
 * file as it grows.
 *
 * @param[in]  file   Handle from QorAsyncFileCreate.
 * @param[out] buffer Destination of @p size bytes; bytes beyond the result
 *                    may be overwritten.
 * @param[in]  size   Most bytes to take, 0 or more.
 * @return Bytes delivered, 0 to @p size; 0 also when the open failed or the
 *         file is being destroyed.
 * @retval -22 (-EINVAL) Unknown handle, negative @p size, or NULL @p buffer
 *             with a positive @p size.
 * @retval -5  (-EIO) The file is in write mode.
 */
QOR_API int QorAsyncFileRead(QorAsyncFile *file, void *buffer, int size);

/**
 * @brief Choose how fast the worker moves bytes: up to @p bytesPerPass
 *        bytes per pass, then a pause of @p pauseUs microseconds while
 *        there is more to do.
 *
 * The default, 1024 bytes and 1000 us, moves about 1 MiB per second; a
 * log that must keep up with bursts may take 65536 bytes and no pause,
 * which drains at the speed of the disk.  Takes effect from the worker's
 * next pass; notifications then carry chunks of up to @p bytesPerPass
 * bytes.  A read-mode worker reads up to @p bytesPerPass bytes per pass.
 * The first pace above 1024 bytes allocates a 64 KiB chunk area for the
 * life of the file.
 *
 * @param[in] file         Handle from QorAsyncFileCreate (an asynchronous
 *                         log's handle too).
 * @param[in] bytesPerPass QOR_ASYNC_FILE_DEFAULT_PASS (1024) to
 *                         QOR_ASYNC_FILE_MAX_PASS (65536).
 * @param[in] pauseUs      0 to QOR_ASYNC_FILE_MAX_PAUSE_US (1000000); 0
 *                         means no pause between passes.
 * @retval 0   The pace is set.
 * @retval -22 (-EINVAL) Unknown handle, or a value out of its bounds.
 * @retval -12 (-ENOMEM) No memory for the larger chunk area; the pace is
 *             unchanged.
 * @since QOR_1.2
 */
QOR_API int QorAsyncFileSetPace(QorAsyncFile *file, int bytesPerPass, int pauseUs);

/**
 * @brief Close an asynchronous file: drain, stop the worker, drop the
 *        creation reference.
 *
 * From the start of the call writes give -22 and reads give 0.  In write
 * mode the call waits (polling every 10 ms) until every byte taken by a
 * write so far is in the file; then it stops and joins the worker.  A
 * regular file is waited for as long as its writes take (a stalled
 * storage device included).  Another target is waited for as long as bytes
 * keep moving; one that takes none for 5 seconds (a FIFO nobody reads) is
 * given up: the ERROR line "Write (PATH) Failed errno E, N bytes lost!"
 * gives the last write error and the bytes that never reached it, and the
 * call goes on as after a drain.  A run of failed writes still under way
 * prints its total (see the conventions above).  The
 * record, descriptor and buffer are released when no call holds the file
 * any more.
 *
 * @param[in] file Handle from QorAsyncFileCreate.
 * @retval 0   The file was released by this call.
 * @retval 1   Another call still holds the file; the last of them releases
 *             it.
 * @retval -22 (-EINVAL) Unknown handle, or another destroy of the same file
 *             is under way.
 * @warning Never call from a notification callback of the same file.
 */
QOR_API int QorAsyncFileDestroy(QorAsyncFile *file);

QOR_END_DECLS

#endif /* QOR_ASYNCFILE_H */
