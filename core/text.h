/* SPDX-License-Identifier: MIT */
// core/text.h - bounded copies into fixed-size text fields.
#ifndef QOR_CORE_TEXT_H
#define QOR_CORE_TEXT_H

#include <stddef.h>
#include <string.h>

namespace qor {

// Copies at most size - 1 characters of `src` (null counts as empty) into
// `dst` and always terminates it.  Returns the number of characters copied.
inline size_t CopyText(char *dst, size_t size, const char *src) {
  if (size == 0) return 0;
  size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
  memcpy(dst, src != nullptr ? src : "", n);
  dst[n] = '\0';
  return n;
}

template <size_t N>
inline size_t CopyText(char (&dst)[N], const char *src) {
  return CopyText(dst, N, src);
}

}  // namespace qor

#endif  // QOR_CORE_TEXT_H
