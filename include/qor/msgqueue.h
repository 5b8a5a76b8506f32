/* SPDX-License-Identifier: MIT */
/**
 * @file qor/msgqueue.h
 * @brief bounded queues of one-word messages between threads.
 *
 * Conventions
 *  - A queue is a first-in-first-out ring of 1024 message words.  A message
 *    is one pointer-sized unsigned word (uintptr_t: 32 bits on armhf), copied
 *    by value and never looked into; the value 0 is not a message.
 *  - A QorMessageQueue handle is validated on every call through the object
 *    registry (set "QorMessageQueueSet"): a stale or foreign handle is
 *    refused with the result given at each function, never dereferenced.
 *  - Results are 0 for success and negative errno values for failures, with
 *    one exception: a timed receive whose deadline passes returns the
 *    positive ETIMEDOUT (110).
 *  - Every function may be called from any thread at any time; several
 *    senders and several receivers may share one queue.  Waits count on
 *    CLOCK_MONOTONIC, so a stepped wall clock never changes their length.
 *  - Create and release print one ERROR line each on standard output.
 *  - No function here is a cancellation point (pthread_cancel): a cancel
 *    takes effect after the call returns, so it never leaves a queue's
 *    lock held or a reference taken.
 */
#ifndef QOR_MSGQUEUE_H
#define QOR_MSGQUEUE_H

#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/** A message queue (opaque). */
typedef struct QorMessageQueue QorMessageQueue;

/** Number of message slots of every queue. */
#define QOR_MESSAGE_QUEUE_CAPACITY 1024

/** QorMessageQueueReceiveMsg timeout: return at once when the queue is empty. */
#define QOR_MESSAGE_QUEUE_NO_WAIT 0
/** QorMessageQueueReceiveMsg timeout: wait until a message comes. */
#define QOR_MESSAGE_QUEUE_WAIT_FOREVER (-1)

/**
 * @brief Build an empty, unregistered queue record.
 *
 * The record is not a handle yet: every other call refuses it until it is
 * registered.  Only QorMessageQueueRelease applies to it.
 *
 * @param[in] name  Name used only in diagnostics; at most 15 characters are
 *                  kept, a longer name is cut.  NULL is taken as "".
 * @param[in] param A word kept unchanged for the creator; the queue never
 *                  reads it.
 * @return The record, or NULL when memory ran out (if the slot array could
 *         not be allocated, the release line is printed with an empty name).
 * @note The caller owns the record and frees it with QorMessageQueueRelease.
 */
QOR_API QorMessageQueue *QorMessageQueueAllocAndInit(const char *name, uint32_t param);

/**
 * @brief Free a queue record: its slots, lock, condition variable and itself.
 *
 * Prints "release <address> name (<name>)" at ERROR level.  This is the
 * release function the queue hands to the registry; an application calls it
 * only on a record from QorMessageQueueAllocAndInit.
 *
 * @param[in] queue A QorMessageQueue record, or NULL (does nothing).
 * @note A record that is still registered (a live handle from
 *       QorMessageQueueCreate) is left alone: use QorMessageQueueDestroy.
 * @warning The argument is untyped to match the registry's release callback.
 */
QOR_API void QorMessageQueueRelease(void *queue);

/**
 * @brief Create and register a queue.
 *
 * Prints "create <address> name (<name>)" at ERROR level.
 *
 * @param[in] name  Name used only in diagnostics; at most 15 characters are
 *                  kept.  NULL is taken as "".
 * @param[in] param A word kept unchanged for the creator; never read.
 * @return The handle, with the creation reference owned by the caller; NULL
 *         when memory ran out or registration failed (then the release line
 *         is printed too).
 * @note Call QorMessageQueueDestroy once for every queue created.
 */
QOR_API QorMessageQueue *QorMessageQueueCreate(const char *name, uint32_t param);

/**
 * @brief Drop the creation reference of a queue.
 *
 * The queue is released (its release line printed) when no call holds it any
 * more: here, or when the last call in progress on another thread returns.
 * A queue has no closed state: until it is released it stays usable, so a
 * receiver waiting without a timeout keeps waiting until a message comes.
 *
 * @param[in] queue Handle from QorMessageQueueCreate.
 * @retval 0 The queue was released by this call, or the handle was not
 *           registered (nothing done).
 * @retval 1 Another call still holds the queue; it is released when that
 *           call returns.
 * @retval -22 (-EINVAL) The queue was destroyed already but another call
 *           still holds it: this later destroy changes nothing.
 * @warning Call once per created queue; the handle is stale afterwards.
 */
QOR_API int QorMessageQueueDestroy(QorMessageQueue *queue);

/**
 * @brief Append one message; never waits.
 *
 * Wakes one receiver waiting on the queue.
 *
 * @param[in] queue Handle from QorMessageQueueCreate.
 * @param[in] msg   The message word; must not be 0.
 * @retval 0   The message was stored.
 * @retval -22 (-EINVAL) @p queue is NULL or not registered, or @p msg is 0.
 * @retval -16 (-EBUSY) The queue holds 1024 messages; nothing changed.
 */
QOR_API int QorMessageQueueSendMsg(QorMessageQueue *queue, uintptr_t msg);

/**
 * @brief Take the oldest message, waiting for one as @p timeoutMs says.
 *
 * @param[in]  queue     Handle from QorMessageQueueCreate.
 * @param[out] msg       Receives the message; written only when 0 is returned.
 * @param[in]  timeoutMs 0: do not wait.  -1: wait until a message comes (the
 *                       queue is re-checked at least every 500 ms).  Above 0:
 *                       wait once, at most that many milliseconds; if woken
 *                       earlier and the queue is still empty (another
 *                       receiver took the message), -11 is returned.  Below
 *                       -1: the deadline is already past, so an empty queue
 *                       answers 110 at once.
 * @retval 0   A message was taken and written to @p msg.
 * @retval -22 (-EINVAL) @p queue or @p msg is NULL.
 * @retval -11 (-EAGAIN) @p queue is not registered; or the queue is empty and
 *             @p timeoutMs is 0; or the single wait was woken (before its
 *             deadline, or by a send racing with a past deadline) and the
 *             queue was empty again.
 * @retval 110 (ETIMEDOUT, positive) The deadline passed with the queue empty;
 *             a message sent just then stays queued for the next receive.
 * @note A receive in progress holds the queue: a concurrent destroy does not
 *       free it until the receive returns.
 * @note Not a cancellation point: a thread cancelled (pthread_cancel) while
 *       it waits here goes on waiting as asked and returns as usual; the
 *       cancel stays pending until its next cancellation point outside the
 *       library.  To end such a wait, send a message or destroy the queue.
 */
QOR_API int QorMessageQueueReceiveMsg(QorMessageQueue *queue, uintptr_t *msg, int timeoutMs);

QOR_END_DECLS

#endif /* QOR_MSGQUEUE_H */
