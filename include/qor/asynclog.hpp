// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/asynclog.hpp
 * @brief C++ face of the asynchronous logs: an owner, and the default log.
 *
 * Lines are those of qor/asynclog.h, byte for byte: "[tag][time:s:mmm]" and
 * the message (no newline added), cut to 4094 characters.  Every operation
 * may be called from any thread.
 */
#ifndef QOR_ASYNCLOG_HPP
#define QOR_ASYNCLOG_HPP

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "qor/asynclog.h"
#include "qor/handle.hpp"

namespace qor {

/** @cond QOR_DETAIL */
namespace detail {

struct AsyncLogTraits {
  using Handle = QorAsyncFile;
  static int Destroy(QorAsyncFile *log) noexcept { return ::QorAsyncLogDestroy(log); }
};

// One line through the C call; a NULL log is the default log.  The message
// goes as a "%.*s" argument, so it is never read as a format.
inline int AsyncLogWrite(QorAsyncFile *log, std::uint32_t level, std::uint32_t minLevel, const char *tag,
                         std::string_view message) noexcept {
  return ::QorAsyncLog(log, level, minLevel, tag, "%.*s", ClampCount(message.size()), message.data());
}

// The level test comes first, as in the C call: a dropped line is never
// formatted.  The buffer and its limit cut the message as the C call does.
// The format attribute lets a caller's own va_list wrapper be checked too.
[[gnu::format(printf, 5, 0)]] inline int AsyncLogPrintfV(QorAsyncFile *log, std::uint32_t level, std::uint32_t minLevel, const char *tag,
                           const char *format, va_list ap) noexcept {
  if (level < minLevel) return 0;
  if (format == nullptr) return -EINVAL;
  char message[QOR_ASYNC_LOG_MAX_LINE + 2] = {};
  const int n = std::vsnprintf(message, QOR_ASYNC_LOG_MAX_LINE + 1, format, ap);
  if (n < 0) return n;
  return ::QorAsyncLog(log, level, minLevel, tag, "%s", message);
}

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of an asynchronous log.
 *
 * The destructor calls QorAsyncLogDestroy, which waits until every line
 * written so far is in the file.  An empty owner never stands for the
 * default log: its writes fail with -22; use the static *Default functions
 * for that.
 */
class AsyncLog : public UniqueHandle<detail::AsyncLogTraits> {
 public:
  /** @brief An empty owner. */
  AsyncLog() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorAsyncLogCreate, or NULL.
   */
  explicit AsyncLog(QorAsyncFile *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Create a log appending to @p path (QorAsyncLogCreate).
   * @param[in] path File to append to, created when missing.
   * @return The owner; empty when @p path is NULL or empty or the log could
   *         not be made.
   */
  static AsyncLog Create(const char *path) noexcept { return AsyncLog(::QorAsyncLogCreate(path)); }

  /**
   * @brief Choose how fast the log's worker writes (QorAsyncFileSetPace):
   *        a log that must keep up with bursts takes 65536 bytes and 0 us.
   * @param[in] bytesPerPass Bytes per pass, 1024 to 65536.
   * @param[in] pauseUs      Pause after a pass with work, 0 to 1000000 us.
   * @retval 0 The pace is set.
   * @retval -22 (-EINVAL) Empty owner, or a value out of its bounds.
   * @retval -12 (-ENOMEM) No memory for the larger chunk area.
   */
  int SetPace(int bytesPerPass, int pauseUs) const noexcept {
    return ::QorAsyncFileSetPace(get(), bytesPerPass, pauseUs);
  }

  /**
   * @brief Append @p message as one framed line when @p level passes.
   * @param[in] level    The line's level.
   * @param[in] minLevel The line is written when @p level >= @p minLevel.
   * @param[in] tag      Tag of the frame, or NULL for the bare message.
   * @param[in] message  The text, taken literally (never as a format); it
   *                     ends at its first NUL, if any.
   * @return 0 when the level test dropped the line or it is empty, else the
   *         framed length, all of it in the log's buffer.
   * @retval -22 (-EINVAL) Empty owner, or as QorAsyncLog.
   * @retval -5 (-EIO) As QorAsyncLog.
   */
  int Write(std::uint32_t level, std::uint32_t minLevel, const char *tag, std::string_view message) const noexcept {
    if (!*this) return -EINVAL;
    return detail::AsyncLogWrite(get(), level, minLevel, tag, message);
  }

  /**
   * @brief Append @p message as one framed line, whatever its level.
   * @param[in] tag     Tag of the frame, or NULL for the bare message.
   * @param[in] message The text, taken literally.
   * @return As Write(std::uint32_t, std::uint32_t, const char *, std::string_view).
   */
  int Write(const char *tag, std::string_view message) const noexcept { return Write(1, 0, tag, message); }

  /**
   * @brief Append one printf-formatted, framed line when @p level passes.
   *
   * The format is checked by the compiler.  A line below the level is not
   * formatted.
   * @param[in] level    The line's level.
   * @param[in] minLevel The line is written when @p level >= @p minLevel.
   * @param[in] tag      Tag of the frame, or NULL for the bare message.
   * @param[in] format   printf format of the message.
   * @param[in] ...      Its arguments.
   * @return As Write(std::uint32_t, std::uint32_t, const char *, std::string_view);
   *         a negative formatting result is returned as it is.
   */
  [[gnu::format(printf, 5, 6)]] int Printf(std::uint32_t level, std::uint32_t minLevel, const char *tag,
                                           const char *format, ...) const noexcept {
    if (!*this) return -EINVAL;
    va_list ap;
    va_start(ap, format);
    const int r = detail::AsyncLogPrintfV(get(), level, minLevel, tag, format, ap);
    va_end(ap);
    return r;
  }

  /**
   * @brief Append @p message to the default log when @p level passes.
   *
   * The default log (QOR_ASYNC_LOG_DEFAULT_PATH) is created on the first
   * line that passes, and lives until the process ends.
   * @param[in] level    The line's level.
   * @param[in] minLevel The line is written when @p level >= @p minLevel.
   * @param[in] tag      Tag of the frame, or NULL for the bare message.
   * @param[in] message  The text, taken literally.
   * @return As QorAsyncLog with a NULL log.
   */
  static int WriteDefault(std::uint32_t level, std::uint32_t minLevel, const char *tag,
                          std::string_view message) noexcept {
    return detail::AsyncLogWrite(nullptr, level, minLevel, tag, message);
  }

  /**
   * @brief Append one printf-formatted line to the default log when
   *        @p level passes.
   * @param[in] level    The line's level.
   * @param[in] minLevel The line is written when @p level >= @p minLevel.
   * @param[in] tag      Tag of the frame, or NULL for the bare message.
   * @param[in] format   printf format of the message.
   * @param[in] ...      Its arguments.
   * @return As QorAsyncLog with a NULL log.
   */
  [[gnu::format(printf, 4, 5)]] static int PrintfDefault(std::uint32_t level, std::uint32_t minLevel, const char *tag,
                                                         const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const int r = detail::AsyncLogPrintfV(nullptr, level, minLevel, tag, format, ap);
    va_end(ap);
    return r;
  }
};

}  // namespace qor

#endif  // QOR_ASYNCLOG_HPP
