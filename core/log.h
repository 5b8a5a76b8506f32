/* SPDX-License-Identifier: MIT */
// core/log.h - the library's one diagnostic print function and its level
// macros.  Every module logs through these; the level macros pass the
// caller's __func__ and __LINE__ so a line names the function that spoke.
//
// By default only ERROR and raw lines print (QOR_LOG_LEVELS_DEFAULT); WARN,
// NOTICE and INFO are compiled in but dropped before any formatting.  The
// application may choose other levels and route the lines to a handler
// (qor/log.h); without one, lines go to standard output as below.  Each
// call site also names a severity (a syslog priority): the level says how
// the line looks, the severity what it means.  A new call site picks its
// severity by the rule in docs/DIAGNOSTICS.md and joins that table.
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
#include <syslog.h>  // LOG_ERR .. LOG_DEBUG: the severity of each line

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
// The severity a handler sees is the mask's own: LOG_ERR for ERROR,
// LOG_WARNING, LOG_NOTICE, LOG_INFO for the others, LOG_INFO for raw lines.
int Log(uint32_t mask, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
int LogV(uint32_t mask, const char *tag, const char *format, va_list ap);
// Log() with the severity given: a line dropped by the threshold
// (QorLogSetSeverity) is never formatted.
int LogAs(int severity, uint32_t mask, const char *tag, const char *format, ...) __attribute__((format(printf, 4, 5)));

// A levelled line with tag "QOR": `pre` "[%15s][%04d]" (function, line), the
// formatted message, then `post`; the same bytes as Log() with the combined
// format, but the handler also gets the function, line, message and
// severity apart.  A message without a visible character (just "\n") is
// printed to standard output as always but handed to no handler.
int LogAt(QorLogLevel level, int severity, const char *function, int line, const char *pre, const char *post,
          const char *format, ...) __attribute__((format(printf, 7, 8)));

#ifdef QOR_FAULT_INJECTION
// Test hook: `fn` runs inside every handler switch, with the handler lock
// held and the new handler stored but not yet its context; null: none.
void LogHookInsideSwitch(void (*fn)());
#endif

}  // namespace qor

#define QOR_LOG_LEVEL_(level, severity, pre, post, fmt, ...) \
  ::qor::LogAt((level), (severity), __func__, __LINE__, pre, post, fmt, ##__VA_ARGS__)

// The level (the word printed, and the levels mask) and the severity (a
// syslog priority for handlers and the threshold) are apart: many ERROR
// lines are ordinary events.  The _AS forms name the severity of their call
// site; docs/DIAGNOSTICS.md lists every call site's choice.
#define QOR_LOG_ERROR_AS(severity, fmt, ...) \
  QOR_LOG_LEVEL_(QOR_LOG_LEVEL_ERROR, severity, "\033[0;31m[ERROR]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_WARN_AS(severity, fmt, ...) \
  QOR_LOG_LEVEL_(QOR_LOG_LEVEL_WARN, severity, "\033[1;33m[WARN]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_NOTICE_AS(severity, fmt, ...) \
  QOR_LOG_LEVEL_(QOR_LOG_LEVEL_NOTICE, severity, "\033[0;34m[NOTICE]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_INFO_AS(severity, fmt, ...) QOR_LOG_LEVEL_(QOR_LOG_LEVEL_INFO, severity, "[INFO]", "", fmt, ##__VA_ARGS__)
// Unadorned output: no tag, no time stamp, no colour, no line end added.
#define QOR_LOG_RAW_AS(severity, fmt, ...) ::qor::LogAs((severity), ::qor::kLogRaw, nullptr, fmt, ##__VA_ARGS__)

// An ERROR line printed under the name `function` instead of the calling
// function's (a helper that prints for its caller, or a function whose
// printed name is not its own); otherwise as QOR_LOG_ERROR_AS.
#define QOR_LOG_ERROR_NAMED_AS(function, severity, fmt, ...) \
  ::qor::LogAt(QOR_LOG_LEVEL_ERROR, (severity), (function), __LINE__, "\033[0;31m[ERROR]", "\033[0m", fmt, ##__VA_ARGS__)
#define QOR_LOG_ERROR_NAMED(function, fmt, ...) QOR_LOG_ERROR_NAMED_AS(function, LOG_ERR, fmt, ##__VA_ARGS__)

#define QOR_LOG_ERROR(fmt, ...) QOR_LOG_ERROR_AS(LOG_ERR, fmt, ##__VA_ARGS__)
#define QOR_LOG_WARN(fmt, ...) QOR_LOG_WARN_AS(LOG_WARNING, fmt, ##__VA_ARGS__)
#define QOR_LOG_NOTICE(fmt, ...) QOR_LOG_NOTICE_AS(LOG_NOTICE, fmt, ##__VA_ARGS__)
#define QOR_LOG_INFO(fmt, ...) QOR_LOG_INFO_AS(LOG_INFO, fmt, ##__VA_ARGS__)
#define QOR_LOG_RAW(fmt, ...) QOR_LOG_RAW_AS(LOG_INFO, fmt, ##__VA_ARGS__)

#endif  // QOR_CORE_LOG_H
