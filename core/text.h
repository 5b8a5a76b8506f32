/* SPDX-License-Identifier: MIT */
// core/text.h - bounded copies into fixed-size text fields, and the
// system's error text formatted without strerror's shared buffer.
#ifndef QOR_CORE_TEXT_H
#define QOR_CORE_TEXT_H

#include <stddef.h>
#include <stdio.h>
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

// The text strerror(err) gives, built with strerror_r so that threads
// printing errors at once never share a buffer.  Lives for the full
// expression that names it: `QOR_LOG_ERROR("x %s\n", ErrorText(e).c_str())`.
class ErrorText {
 public:
  explicit ErrorText(int err) : text_(Pick(strerror_r(err, buf_, sizeof(buf_)), err)) {}
  ErrorText(const ErrorText &) = delete;
  ErrorText &operator=(const ErrorText &) = delete;
  const char *c_str() const { return text_; }

 private:
  // The GNU form returns the text (its own or buf_); the XSI form (other C
  // libraries) fills buf_ and returns 0 or an error number.
  const char *Pick(const char *gnu, int) { return gnu; }
  const char *Pick(int xsi, int err) {
    if (xsi != 0) snprintf(buf_, sizeof(buf_), "Unknown error %d", err);
    return buf_;
  }
  char buf_[128];
  const char *text_;  // after buf_: the constructor fills buf_ first
};

}  // namespace qor

#endif  // QOR_CORE_TEXT_H
