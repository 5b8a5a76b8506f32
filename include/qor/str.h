/* SPDX-License-Identifier: MIT */
/**
 * @file qor/str.h
 * @brief small helpers for NUL-terminated byte strings.
 *
 * Conventions
 *  - Strings are plain NUL-terminated byte strings; nothing here looks at
 *    encodings.  White space is what isspace() accepts in the current locale
 *    (in the POSIX locale: blank, tab, line feed, vertical tab, form feed,
 *    carriage return), each byte classified
 *    as an unsigned char.
 *  - No function keeps state or takes a lock: all may be called from any
 *    thread at the same time, as long as no two calls write the same buffer.
 */
#ifndef QOR_STR_H
#define QOR_STR_H

#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/**
 * @brief Print at most @p n characters of @p s on standard output.
 *
 * The characters go out one by one through the library's diagnostic print
 * as bare text: no tag, no time stamp, no line end added.  Output is the
 * process's buffered stdout and is not flushed.
 *
 * @param[in] s String to print; may be NULL (nothing is printed).
 * @param[in] n Largest number of characters to print.  Printing stops at the
 *              terminator or when the count reaches exactly 0, so 0 prints
 *              nothing and a negative count prints the whole string.
 */
QOR_API void printStrN(const char *s, int32_t n);

/**
 * @brief Duplicate @p s into a new zero-filled allocation.
 *
 * @param[in] s String to copy; may be NULL.
 * @return The copy (strlen(@p s) + 1 bytes), or NULL when @p s is NULL, is
 *         the empty string, or memory ran out.  Nothing is printed.
 * @note The caller owns the copy and releases it with free().  The empty
 *       string is never duplicated: a NULL result does not always mean that
 *       memory ran out.
 */
QOR_API char *QorStrdup(const char *s);

/**
 * @brief Trim white space from both ends of @p s, in place.
 *
 * A terminator is written just after the last character that is not white
 * space; leading white space stays in the buffer and is skipped by the
 * returned pointer.  A caller that ignores the result therefore only loses
 * the trailing white space.  A string of white space only is left unchanged
 * and the result points at its terminator.  Bytes after the new terminator
 * are left as they were.
 *
 * @param[in,out] s Writable, NUL-terminated string; must not be NULL.
 * @return Pointer into @p s at its first character that is not white space
 *         (@p s itself when there is no leading white space).
 * @warning There is no failure path: a NULL or unterminated @p s is a
 *          caller error with undefined behaviour.
 */
QOR_API char *strim(char *s);

QOR_END_DECLS

#endif /* QOR_STR_H */
