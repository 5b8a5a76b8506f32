// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/msgqueue.hpp
 * @brief C++ face of the message queues: an owner with std::chrono receive
 *        timeouts.
 *
 * Results are those of qor/msgqueue.h, unchanged: 0, the negative errno
 * values, and the positive 110 (ETIMEDOUT) of a timed receive whose deadline
 * passed.  Every operation may be called from any thread.
 */
#ifndef QOR_MSGQUEUE_HPP
#define QOR_MSGQUEUE_HPP

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>

#include "qor/handle.hpp"
#include "qor/msgqueue.h"

namespace qor {

/** @cond QOR_DETAIL */
namespace detail {

struct MessageQueueTraits {
  using Handle = QorMessageQueue;
  static int Destroy(QorMessageQueue *q) noexcept { return ::QorMessageQueueDestroy(q); }
};

// A bounded timeout in whole milliseconds for the C receive: rounded up, so
// that a wait shorter than a millisecond still waits (0 would not); zero and
// negative durations give 0 (no wait); anything above INT_MAX ms is cut to
// INT_MAX ms (24.8 days).  Computed in double so that no duration overflows.
template <class Rep, class Period>
int TimeoutToMs(std::chrono::duration<Rep, Period> timeout) noexcept {
  const double ms = std::chrono::duration<double, std::milli>(timeout).count();
  if (!(ms > 0.0)) return 0;  // also NaN
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::ceil(ms));
}

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of a message queue of one-word messages.
 *
 * The destructor calls QorMessageQueueDestroy: the queue is released at once,
 * or when the last call in progress on another thread returns.
 */
class MessageQueue : public UniqueHandle<detail::MessageQueueTraits> {
 public:
  /** @brief An empty owner. */
  MessageQueue() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorMessageQueueCreate, or NULL.
   */
  explicit MessageQueue(QorMessageQueue *adopt) noexcept : UniqueHandle(adopt) {}

  /** A message: one pointer-sized word, never 0. */
  using Message = std::uintptr_t;

  /**
   * @brief Create a queue (QorMessageQueueCreate; prints its create line).
   * @param[in] name  Name for diagnostics; at most 15 characters are kept.
   * @param[in] param A word kept for the creator; never read.
   * @return The owner; empty when memory ran out.
   */
  static MessageQueue Create(const char *name = "", std::uint32_t param = 0) noexcept {
    return MessageQueue(::QorMessageQueueCreate(name, param));
  }

  /**
   * @brief Append one message; never waits (QorMessageQueueSendMsg).
   * @param[in] msg The message; must not be 0.
   * @retval 0 Stored.
   * @retval -22 (-EINVAL) Empty owner, or @p msg is 0.
   * @retval -16 (-EBUSY) The queue is full.
   */
  int Send(Message msg) const noexcept { return ::QorMessageQueueSendMsg(get(), msg); }

  /**
   * @brief Take the oldest message if there is one; never waits.
   * @param[out] msg Receives the message; written only on 0.
   * @retval 0 Taken.
   * @retval -11 (-EAGAIN) The queue is empty.
   * @retval -22 (-EINVAL) Empty owner.
   */
  int TryReceive(Message &msg) const noexcept {
    return ::QorMessageQueueReceiveMsg(get(), &msg, QOR_MESSAGE_QUEUE_NO_WAIT);
  }

  /**
   * @brief Take the oldest message, waiting until one comes.
   * @param[out] msg Receives the message; written only on 0.
   * @retval 0 Taken.
   * @retval -22 (-EINVAL) Empty owner (returns at once).
   */
  int Receive(Message &msg) const noexcept {
    return ::QorMessageQueueReceiveMsg(get(), &msg, QOR_MESSAGE_QUEUE_WAIT_FOREVER);
  }

  /**
   * @brief Take the oldest message, waiting at most @p timeout.
   *
   * The wait is made once, as QorMessageQueueReceiveMsg does with a positive
   * timeout: if the queue is woken but still empty when this receiver looks
   * (another receiver took the message), the result is -11 before the
   * deadline.
   * @param[out] msg     Receives the message; written only on 0.
   * @param[in]  timeout Rounded up to whole milliseconds (so any positive
   *                     wait waits); zero or negative means no wait; more
   *                     than INT_MAX ms is cut to INT_MAX ms.
   * @retval 0 Taken.
   * @retval -11 (-EAGAIN) Still empty after a wake-up, or empty with no
   *             wait.
   * @retval -22 (-EINVAL) Empty owner.
   * @retval 110 (ETIMEDOUT, positive) The deadline passed with the queue
   *             empty.
   */
  template <class Rep, class Period>
  int Receive(Message &msg, std::chrono::duration<Rep, Period> timeout) const noexcept {
    return ::QorMessageQueueReceiveMsg(get(), &msg, detail::TimeoutToMs(timeout));
  }
};

}  // namespace qor

#endif  // QOR_MSGQUEUE_HPP
