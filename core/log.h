// core/log.h - the library's one diagnostic print function and its level
// macros.  Every module logs through these; the level macros pass the
// caller's __func__ and __LINE__ so a line names the function that spoke.
//
// Only masks with bit 31 set print (ERROR and raw lines); WARN, NOTICE and
// INFO are compiled in but dropped before any formatting.
#ifndef QOR_CORE_LOG_H
#define QOR_CORE_LOG_H

#include <stdarg.h>
#include <stdint.h>

namespace qor {

constexpr uint32_t kLogError = 0x80000000u;
constexpr uint32_t kLogWarn = 0x40000000u;
constexpr uint32_t kLogNotice = 0x10000000u;
constexpr uint32_t kLogInfo = 0x80u;
constexpr uint32_t kLogRaw = 0x80000000u;

// Formats into a 4 KiB stack buffer (at most 4094 characters kept) and prints
// it in one printf: "[tag][time:s:mmm]text", or the bare text for a null tag.
// Returns printf's result, or 0 when the mask suppressed the message.
int Log(uint32_t mask, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
int LogV(uint32_t mask, const char *tag, const char *format, va_list ap);

}  // namespace qor

#define QOR_LOG_LEVEL_(mask, pre, post, fmt, ...) \
  ::qor::Log((mask), "QOR", pre "[%15s][%04d]" fmt post, __func__, __LINE__, ##__VA_ARGS__)

#define QOR_LOG_ERROR(fmt, ...) QOR_LOG_LEVEL_(::qor::kLogError, "\033[0;31m[ERROR]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_WARN(fmt, ...) QOR_LOG_LEVEL_(::qor::kLogWarn, "\033[1;33m[WARN]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_NOTICE(fmt, ...) QOR_LOG_LEVEL_(::qor::kLogNotice, "\033[0;34m[NOTICE]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_INFO(fmt, ...) QOR_LOG_LEVEL_(::qor::kLogInfo, "[INFO]", "", fmt, ##__VA_ARGS__)
// Unadorned output: no tag, no time stamp, no colour, no line end added.
#define QOR_LOG_RAW(fmt, ...) ::qor::Log(::qor::kLogRaw, nullptr, fmt, ##__VA_ARGS__)

#endif  // QOR_CORE_LOG_H
