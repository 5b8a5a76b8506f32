// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/log.hpp
 * @brief C++ face of the diagnostics: a scoped handler that is any callable.
 *
 * @code
 * qor::LogHandler route([&](const QorLogRecord &r) { syslog(r.severity, "%s", r.message); });
 * // ... every diagnostic line now goes to syslog; none to standard output
 * @endcode
 *
 * @ingroup qor_log
 */
#ifndef QOR_LOG_HPP
#define QOR_LOG_HPP

#include "qor/handle.hpp"
#include "qor/log.h"

namespace qor {

/**
 * @brief Routes the library's diagnostic lines to a callable for as long as
 * it lives.
 *
 * Construction installs the callable with QorLogSetHandler() (replacing any
 * handler); destruction or reset() restores standard output, and on return
 * no call of the callable is running.  The callable is called as
 * `f(const QorLogRecord &)` from any thread, maybe while a library lock is
 * held: it must call nothing of the library but QorAsyncLog() on a log of
 * its own (qor/log.h, QorLogHandler).  Not movable: the C handler's context
 * is this object.
 */
class LogHandler {
 public:
  /**
   * @brief Install @p f; if memory for it ran out, or @p f is nullptr, a
   * null function pointer or an empty std::function, nothing is installed
   * and the owner tests false.
   * @param f the callable.
   */
  template <class F>
  explicit LogHandler(F &&f) {
    if constexpr (!detail::kIsNone<F>) {
      if (detail::IsNullCallable(f)) return;  // never called through
      fn_ = detail::UniqueFunction<void(const QorLogRecord &)>::Make(std::forward<F>(f));
      if (fn_) ::QorLogSetHandler(&LogHandler::Trampoline, this);
    }
  }
  /** @brief Restores standard output. */
  ~LogHandler() { reset(); }
  LogHandler(const LogHandler &) = delete;
  LogHandler &operator=(const LogHandler &) = delete;

  /** @brief Whether the callable was installed (and not yet reset). */
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

  /** @brief Restore standard output now and drop the callable. */
  void reset() noexcept {
    if (!fn_) return;
    ::QorLogSetHandler(nullptr, nullptr);
    fn_ = detail::UniqueFunction<void(const QorLogRecord &)>();
  }

 private:
  static void Trampoline(const QorLogRecord *record, void *context) {
    static_cast<LogHandler *>(context)->fn_(*record);
  }
  detail::UniqueFunction<void(const QorLogRecord &)> fn_;
};

/**
 * @brief Choose the printed levels (QorLogSetLevels()).
 * @param levels a set of QOR_LOG_LEVEL_BIT() values.
 * @return the previous set, or -EINVAL for bits outside QOR_LOG_LEVELS_ALL.
 */
inline int32_t SetLogLevels(uint32_t levels) noexcept { return ::QorLogSetLevels(levels); }

/**
 * @brief Drop the lines less urgent than a syslog priority
 * (QorLogSetSeverity()).
 * @param priority LOG_EMERG (0) .. LOG_DEBUG (7).
 * @return the previous threshold, or -EINVAL for a priority outside 0 .. 7.
 */
inline int32_t SetLogSeverity(int32_t priority) noexcept { return ::QorLogSetSeverity(priority); }

}  // namespace qor

#endif  // QOR_LOG_HPP
