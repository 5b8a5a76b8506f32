/* SPDX-License-Identifier: MIT */
/**
 * @file qor/log.h
 * @brief diagnostics: where the library's diagnostic lines go and which
 * levels are printed.
 *
 * By default every diagnostic line goes to the process's buffered standard
 * output, exactly as printed since 1.0: ERROR lines ("[QOR][time:s:mmm]"
 * stamp, colour, level, function, source line, text) and raw lines (bare
 * text); WARN, NOTICE and INFO lines are dropped before they are formatted.
 *
 * An application that owns standard output (a pipe, JSON) or sends its
 * diagnostics to syslog or the journal installs a handler: from then on each
 * printed line is handed to the handler instead of standard output, with its
 * level, the function and source line that spoke, the message text and the
 * line exactly as it would have been printed.
 *
 * Each line also carries a severity, a syslog priority (LOG_ERR ..
 * LOG_DEBUG of <syslog.h>): the printed level word says how the line looks
 * (most lines print as ERROR, also ordinary events such as a queue's create),
 * the severity what it means: LOG_ERR or LOG_WARNING for failures and
 * refusals, LOG_INFO for events of an object's life (create, release, open,
 * accept, the exercises' lines), LOG_DEBUG for chatter.  QorLogSetSeverity()
 * drops the lines less urgent than a threshold before they are formatted.
 * Standard output is the same with or without a severity: byte for byte as
 * since 1.0.
 *
 * Thread safety: every function here may be called from any thread at any
 * time.  When QorLogSetHandler() returns, no thread is still inside, or will
 * enter, the handler it replaced, so its context may be freed then.
 *
 * A child made by fork() keeps the handler installed at the fork (a switch
 * that another thread had under way is completed in the child if it had
 * begun storing, else left to the parent), and its own calls wait for no
 * thread of the parent, also when one was inside the handler at the fork.
 * The handler may itself fork: no lock that a fork waits for is held while
 * a handler runs, and a fork never waits for a handler.  Without a handler,
 * lines still in standard output's buffer at a fork are in the child's copy
 * too, and a child that ends with exit() prints them a second time: flush
 * standard output before fork(), or end the child with _exit() or exec().
 *
 * @defgroup qor_log Diagnostics
 * @{
 */
#ifndef QOR_LOG_H
#define QOR_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/** The level of a diagnostic line. */
typedef enum QorLogLevel {
  QOR_LOG_LEVEL_RAW = 0,    /**< unadorned text: no stamp, no level, no line end added */
  QOR_LOG_LEVEL_ERROR = 1,  /**< red "[ERROR]" lines; printed by default */
  QOR_LOG_LEVEL_WARN = 2,   /**< bold yellow "[WARN]" lines; dropped by default */
  QOR_LOG_LEVEL_NOTICE = 3, /**< blue "[NOTICE]" lines; dropped by default */
  QOR_LOG_LEVEL_INFO = 4    /**< uncoloured "[INFO]" lines; dropped by default */
} QorLogLevel;

/** The bit of @p level in a level set (QorLogSetLevels()). */
#define QOR_LOG_LEVEL_BIT(level) (1u << (level))
/** Every level. */
#define QOR_LOG_LEVELS_ALL 0x1Fu
/** The levels printed when the application chose none: raw lines and ERROR. */
#define QOR_LOG_LEVELS_DEFAULT (QOR_LOG_LEVEL_BIT(QOR_LOG_LEVEL_RAW) | QOR_LOG_LEVEL_BIT(QOR_LOG_LEVEL_ERROR))

/** One diagnostic line, as handed to a QorLogHandler. */
typedef struct QorLogRecord {
  QorLogLevel level;    /**< the line's level */
  const char *function; /**< the function that spoke; NULL for raw lines */
  int line;             /**< its source line; 0 for raw lines */
  const char *message;  /**< the formatted message text (usually ending in "\n"), NUL-terminated */
  const char *text;     /**< the whole line exactly as it would be printed, NUL-terminated */
  size_t length;        /**< strlen(text) */
  /**
   * The line's syslog priority (LOG_ERR .. LOG_DEBUG of <syslog.h>), added
   * in 1.2 at the end of the record.  The library builds every record it
   * hands over, always whole, so a handler built against 1.1, which knows
   * only the members above, reads them at their 1.1 places and stays right.
   * A handler that reads this member needs a 1.2 library: a program that
   * calls QorLogSetSeverity() or QorLogGetSeverity() is bound to 1.2 by the
   * dynamic linker (version node QOR_1.2) and cannot start with 1.1.
   */
  int severity;
} QorLogRecord;

/**
 * Receives one diagnostic line.
 *
 * @param record the line; it and its strings are valid only during the call.
 * @param context the pointer given to QorLogSetHandler().
 * @warning The handler may run on any of the library's threads, also while a
 *          library lock is held: it must be quick and must call nothing of
 *          the library but QorAsyncLog() on a log of its own.
 *
 * A log of its own is one the application made with QorAsyncLogCreate()
 * before it installed the handler and destroys only after the handler is
 * replaced (QorLogSetHandler() has returned); any number of threads may
 * log through the handler into it at once, also across switches.  Not the
 * default log (a null handle): its first use creates it, which prints lines
 * of its own, which would come back to the handler.  Lines the library
 * raises inside that QorAsyncLog() (a WARN about waiting for room, when
 * WARN is printed) come to the handler again, on the same thread: a
 * handler that logs each of them too should drop the lines it gets while
 * it is already inside itself on that thread.  The log's own write
 * failures ("Write (...) Failed ...") come from its worker thread, the one
 * thread that makes room in its buffer: write those elsewhere (or drop
 * them), since from there a QorAsyncLog() into a full buffer of the same
 * log would wait for ever.
 */
typedef void (*QorLogHandler)(const QorLogRecord *record, void *context);

/**
 * Sends every printed diagnostic line to @p handler instead of standard
 * output, or restores standard output.
 *
 * @param handler the new handler; NULL restores the default (standard
 *        output, byte for byte as without a handler).
 * @param context passed to every call of @p handler; not used otherwise.
 * @note On return no call of the previous handler is running or will start,
 *       except, when called from inside a handler, the handler calls this
 *       thread is making (they go on, and a switch of another thread that
 *       was waiting may return before they end too).  That happens when a
 *       handler calls exit() and the application's exit cleanup (an atexit
 *       function, a static qor::LogHandler) restores standard output;
 *       otherwise do not call it from inside a handler.
 */
QOR_API void QorLogSetHandler(QorLogHandler handler, void *context);

/**
 * Chooses which levels are printed (or handed to the handler).
 *
 * @param levels a set of QOR_LOG_LEVEL_BIT() values; QOR_LOG_LEVELS_DEFAULT
 *        restores the default.  Dropped levels cost one test per message and
 *        are never formatted.
 * @return the previous set, or -EINVAL (nothing changed) when @p levels has
 *         bits outside QOR_LOG_LEVELS_ALL.
 */
QOR_API int32_t QorLogSetLevels(uint32_t levels);

/**
 * The set of levels printed now.
 *
 * @return a set of QOR_LOG_LEVEL_BIT() values.
 */
QOR_API uint32_t QorLogGetLevels(void);

/**
 * Drops every line whose severity is less urgent than @p priority
 * (numerically greater, as syslog counts), before it is formatted; the
 * levels chosen with QorLogSetLevels() must let a line pass too.
 *
 * For example LOG_NOTICE keeps every failure and refusal and drops the
 * events and chatter; LOG_DEBUG, the default, drops nothing.  It applies to
 * standard output and to a handler alike.  Added in 1.2.
 *
 * @param priority a syslog priority, LOG_EMERG (0) .. LOG_DEBUG (7).
 * @return the previous threshold, or -EINVAL (nothing changed) when
 *         @p priority is outside 0 .. 7.
 */
QOR_API int32_t QorLogSetSeverity(int32_t priority);

/**
 * The severity threshold in force (QorLogSetSeverity()).  Added in 1.2.
 *
 * @return a syslog priority, 0 .. 7; 7 (LOG_DEBUG) unless changed.
 */
QOR_API int32_t QorLogGetSeverity(void);

QOR_END_DECLS

/** @} */

#endif /* QOR_LOG_H */
