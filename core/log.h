/* SPDX-License-Identifier: MIT */
// core/log.h - the library's one diagnostic print function and its level
// macros.  Every module logs through these; the level macros pass the
// caller's __func__ and __LINE__ so a line names the function that spoke.
//
// By default only ERROR and raw lines print (QOR_LOG_LEVELS_DEFAULT); WARN,
// NOTICE and INFO are compiled in but dropped before any formatting.  The
// application may choose other levels and route the lines to a handler
// (qor/log.h); without one, lines go to standard output as below.
//
// Mind when renaming: a function's name is part of every levelled line it
// prints ("[%15s]" is __func__), and of what a handler gets as `function`.
// Renaming a function that logs changes its output, which tests, log readers
// and the handlers of applications may match on.  Rename only with that in
// view, and mend the expected lines with it.
#ifndef QOR_CORE_LOG_H
#define QOR_CORE_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "qor/log.h"

namespace qor {

constexpr uint32_t kLogError = 0x80000000u;
constexpr uint32_t kLogWarn = 0x40000000u;
constexpr uint32_t kLogNotice = 0x10000000u;
constexpr uint32_t kLogInfo = 0x80u;
constexpr uint32_t kLogRaw = 0x80000000u;

// Formats into a 4 KiB stack buffer (at most 4094 characters kept) and prints
// it in one printf: "[tag][time:s:mmm]text", or the bare text for a null tag.
// The mask gives the level: bit 31 is ERROR (raw for a null tag), else the
// WARN, NOTICE or INFO bit.  Returns printf's result (the line's length when a
// handler took it), or 0 when the level is not printed.
int Log(uint32_t mask, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
int LogV(uint32_t mask, const char *tag, const char *format, va_list ap);

// A levelled line with tag "QOR": `pre` "[%15s][%04d]" (function, line), the
// formatted message, then `post`; the same bytes as Log() with the combined
// format, but the handler also gets the function, line and message apart.
int LogAt(QorLogLevel level, const char *function, int line, const char *pre, const char *post, const char *format,
          ...) __attribute__((format(printf, 6, 7)));

#ifdef QOR_FAULT_INJECTION
// Test hook: `fn` runs inside every handler switch, with the handler lock
// held and the new handler stored but not yet its context; null: none.
void LogHookInsideSwitch(void (*fn)());
#endif

}  // namespace qor

#define QOR_LOG_LEVEL_(level, pre, post, fmt, ...) \
  ::qor::LogAt((level), __func__, __LINE__, pre, post, fmt, ##__VA_ARGS__)

#define QOR_LOG_ERROR(fmt, ...) QOR_LOG_LEVEL_(QOR_LOG_LEVEL_ERROR, "\033[0;31m[ERROR]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_WARN(fmt, ...) QOR_LOG_LEVEL_(QOR_LOG_LEVEL_WARN, "\033[1;33m[WARN]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_NOTICE(fmt, ...) QOR_LOG_LEVEL_(QOR_LOG_LEVEL_NOTICE, "\033[0;34m[NOTICE]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_INFO(fmt, ...) QOR_LOG_LEVEL_(QOR_LOG_LEVEL_INFO, "[INFO]", "", fmt, ##__VA_ARGS__)
// Unadorned output: no tag, no time stamp, no colour, no line end added.
#define QOR_LOG_RAW(fmt, ...) ::qor::Log(::qor::kLogRaw, nullptr, fmt, ##__VA_ARGS__)

#endif  // QOR_CORE_LOG_H
