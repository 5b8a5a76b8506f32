/* SPDX-License-Identifier: MIT */
/**
 * @file qor/cachebuffer.h
 * @brief thread-safe byte rings ("cache buffers").
 *
 * Conventions
 *  - A cache buffer is a ring of a fixed number of bytes through which one
 *    side puts bytes and another gets them, oldest first.  Its fill policy is
 *    chosen at creation: store only what fits (partial writes, the default)
 *    or, with QOR_CACHE_BUFFER_OVERWRITE, take everything and overwrite the
 *    oldest bytes.
 *  - Pre-fill threshold: after a threshold T is set, or the buffer is
 *    flushed with T set, the next get delivers nothing until at least T bytes
 *    are stored; after that first delivery every get delivers whatever is
 *    stored, until the threshold is armed again.
 *  - A QorCacheBuffer handle is validated on every call through the object
 *    registry (set "QorCacheBufuferSet"): a stale or foreign handle gets the
 *    result given at each function, and is never dereferenced.
 *  - Counts and sizes are in bytes.  Puts and gets never wait and never
 *    allocate; each copies with at most two block copies.
 *  - Every function may be called from any thread; the usual pattern is one
 *    producer thread and one consumer thread.  QorCacheBufferGetLen and
 *    QorCacheBufferGetSize take no buffer lock.
 */
#ifndef QOR_CACHEBUFFER_H
#define QOR_CACHEBUFFER_H

#include "qor/export.h"

QOR_BEGIN_DECLS

/** A cache buffer (opaque). */
typedef struct QorCacheBuffer QorCacheBuffer;

/** Creation flag: a put takes all bytes and overwrites the oldest stored. */
#define QOR_CACHE_BUFFER_OVERWRITE 0x1u
/**
 * State bit: the buffer is closed (set by destroy); gets and puts are
 * refused.  It cannot be passed at creation: only the low 16 bits of the
 * creation flags are kept.
 */
#define QOR_CACHE_BUFFER_CLOSED 0x80000000u

/**
 * @brief Create and register a cache buffer of @p size bytes.
 * @param[in] size  Capacity in bytes, above 0 (no upper limit, no rounding).
 * @param[in] flags 0 for partial writes, or QOR_CACHE_BUFFER_OVERWRITE.
 *                  Only bits 0-15 are kept; bits 1-15 have no meaning.
 * @return The handle, with the creation reference owned by the caller; NULL
 *         when @p size is 0 or less, memory ran out or registration failed
 *         (nothing is left allocated then).
 * @note Call QorCacheBufferDestroy once for every buffer created.
 */
QOR_API QorCacheBuffer *QorCacheBufferCreate(int size, unsigned flags);

/**
 * @brief Close a cache buffer and drop its creation reference.
 *
 * Sets the closed bit at once, so later gets and puts on the handle return
 * 0.  The storage is freed when no call holds the buffer any more: here, or
 * when the last call in progress on another thread returns.
 *
 * @param[in] buffer Handle from QorCacheBufferCreate.
 * @retval 0 The buffer was released by this call, or the handle was not
 *           registered (nothing done).
 * @retval 1 Another call still holds the buffer; it is released when that
 *           call returns.
 * @retval -22 (-EINVAL) The buffer was destroyed already but another call
 *           still holds it: this later destroy changes nothing.
 * @warning Call once per created buffer; the handle is stale afterwards.
 */
QOR_API int QorCacheBufferDestroy(QorCacheBuffer *buffer);

/**
 * @brief Put up to @p count bytes from @p src into the ring.
 *
 * Without QOR_CACHE_BUFFER_OVERWRITE the first min(@p count, free room)
 * bytes are stored.  With it, all @p count bytes are taken: the oldest
 * stored bytes are overwritten as needed, and when @p count is the size or
 * more only the last size bytes of @p src are kept.
 *
 * @param[in] buffer Handle from QorCacheBufferCreate.
 * @param[in] src    Bytes to store; not retained.
 * @param[in] count  Number of bytes offered.
 * @return Bytes taken, 0 to @p count: less than @p count when the ring is
 *         full without overwrite; 0 for an unregistered handle, a NULL
 *         @p src, @p count 0 or less, or a closed buffer (nothing stored).
 */
QOR_API int QorCacheBufferPutData(QorCacheBuffer *buffer, const void *src, int count);

/**
 * @brief Take up to @p count of the oldest bytes into @p dst; never waits.
 *
 * When a threshold is armed, nothing is delivered until that many bytes are
 * stored; the first delivery disarms it.  All @p count bytes of @p dst are
 * written: bytes beyond those delivered read as zeros.
 *
 * @param[in]  buffer Handle from QorCacheBufferCreate.
 * @param[out] dst    Destination of @p count bytes.
 * @param[in]  count  Most bytes to take.
 * @return Bytes delivered, 0 to @p count (0 when nothing is stored or the
 *         armed threshold is not met yet).  0 without touching @p dst for an
 *         unregistered handle, a NULL @p dst, @p count 0 or less, or a
 *         closed buffer.
 */
QOR_API int QorCacheBufferGetData(QorCacheBuffer *buffer, void *dst, int count);

/**
 * @brief Set and arm the pre-fill threshold.
 *
 * A @p threshold below the size is stored as is (a negative one then acts as
 * 0); one of the size or more is replaced by size / 2.  Works on a closed
 * buffer too.
 *
 * @param[in] buffer    Handle from QorCacheBufferCreate.
 * @param[in] threshold Bytes the next get waits for.
 * @retval 0   The threshold was stored and armed.
 * @retval -22 (-EINVAL) @p buffer is not registered.
 */
QOR_API int QorCacheBufferSetThresholdSize(QorCacheBuffer *buffer, int threshold);

/**
 * @brief Discard every stored byte, zero the storage and re-arm the
 *        threshold.  Works on a closed buffer too.
 * @param[in] buffer Handle from QorCacheBufferCreate.
 * @retval 0 Always (also for an unregistered handle, which is left alone).
 */
QOR_API int QorCacheBufferFlush(QorCacheBuffer *buffer);

/**
 * @brief Number of bytes stored, read without the buffer lock.
 * @param[in] buffer Handle from QorCacheBufferCreate.
 * @return A snapshot of the stored length (also for a closed buffer), or 0
 *         for an unregistered handle.
 * @warning The value may be outdated as soon as it is returned when another
 *          thread puts or gets concurrently.
 */
QOR_API int QorCacheBufferGetLen(QorCacheBuffer *buffer);

/**
 * @brief Capacity of the buffer in bytes, read without the buffer lock.
 * @param[in] buffer Handle from QorCacheBufferCreate.
 * @return The size given at creation (also for a closed buffer), or 0 for an
 *         unregistered handle.
 */
QOR_API int QorCacheBufferGetSize(QorCacheBuffer *buffer);

QOR_END_DECLS

#endif /* QOR_CACHEBUFFER_H */
