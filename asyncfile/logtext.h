/* SPDX-License-Identifier: MIT */
// asyncfile/logtext.h - the text helpers the log's formatter and its line
// framing share: a bounded appender and the digits of an unsigned value.
// Both run on every logging caller's thread, so they are inline here
// rather than calls into another file.
#ifndef QOR_ASYNCFILE_LOGTEXT_H
#define QOR_ASYNCFILE_LOGTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qor/asynclog.h"

namespace qor {

// Text bounded at QOR_ASYNC_LOG_MAX_LINE characters in `buf` (which holds
// at least that many): what does not fit is dropped.  Not terminated: the
// caller writes the terminator at `len`.
struct LogText {
  static constexpr size_t kMax = QOR_ASYNC_LOG_MAX_LINE;
  char *buf;
  size_t len;  // never above kMax
  void Put(const char *s, size_t n) {
    size_t room = kMax - len;
    if (n > room) n = room;
    memcpy(buf + len, s, n);
    len += n;
  }
  // `n` copies of `c`; none for n <= 0.
  void Fill(char c, int n) {
    if (n <= 0) return;
    size_t k = static_cast<size_t>(n);
    size_t room = kMax - len;
    if (k > room) k = room;
    memset(buf + len, c, k);
    len += k;
  }
};

// The digits of `v` in `kBase`, most significant first, from `set`; at most
// 22 (octal of 64 bits).  One loop per base, so each divides by a constant
// (a multiplication) instead of a variable.
template <unsigned kBase, typename T>
inline size_t LogDigitsIn(char *out, T v, const char *set) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = set[v % kBase];
    v /= kBase;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

// The digits of `v` in base 8, 10 or 16 (lower or upper case); returns
// how many were written to `out`.
inline size_t LogDigits(char *out, unsigned long long v, unsigned base, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (base == 10) {
    // Most values fit 32 bits: a 64-bit division is a library call on
    // 32-bit cores.
    if (v <= 0xFFFFFFFFu) return LogDigitsIn<10>(out, static_cast<uint32_t>(v), set);
    return LogDigitsIn<10>(out, v, set);
  }
  return base == 16 ? LogDigitsIn<16>(out, v, set) : LogDigitsIn<8>(out, v, set);
}

}  // namespace qor

#endif  // QOR_ASYNCFILE_LOGTEXT_H
