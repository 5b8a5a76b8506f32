// asyncfile/logformat.cpp - the log's message formatter for the common case.
//
// Formatting the caller's message is most of what a log call costs on the
// caller's thread, and the C library's vsnprintf spends much of that on
// setting up a string stream.  This formats the conversions log lines
// mostly use (d i u x X o c s %, flags - + space 0, widths and precisions,
// also from '*', length modifiers hh h l ll z j t) exactly as vsnprintf
// does, and gives up (-1) on anything else - floating point, %p, %n, wide
// characters, positional arguments, '#', a null %s, odd flag combinations,
// widths or precisions beyond the line - so that the caller formats the
// whole message with vsnprintf instead.  Giving up may happen after some
// arguments were consumed: the caller keeps a va_copy for the fallback.
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "asyncfile/asyncfile_internal.h"
#include "qor/asynclog.h"

namespace {

constexpr size_t kMax = QOR_ASYNC_LOG_MAX_LINE;
constexpr int kMaxField = QOR_ASYNC_LOG_MAX_LINE + 2;  // wider fields: leave them to the C library

// Output bounded at kMax characters; what does not fit is dropped.
struct Out {
  char *buf;
  size_t len;
  void Put(const char *s, size_t n) {
    size_t room = kMax - len;
    if (n > room) n = room;
    memcpy(buf + len, s, n);
    len += n;
  }
  void Fill(char c, int n) {
    if (n <= 0) return;
    size_t k = static_cast<size_t>(n);
    size_t room = kMax - len;
    if (k > room) k = room;
    memset(buf + len, c, k);
    len += k;
  }
};

enum Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT };

enum Flag : unsigned { kMinus = 1, kPlus = 2, kSpace = 4, kZero = 8 };

// Reads a decimal field of at most kMaxField; -1 when it is larger.
int ReadNumber(const char *&p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > kMaxField) return -1;
    p++;
  }
  return v;
}

// The digits of `v`, most significant first.  One loop per base, so each
// divides by a constant (a multiplication) instead of a variable.
template <unsigned kBase, typename T>
size_t DigitsIn(char *out, T v, const char *set) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = set[v % kBase];
    v /= kBase;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

size_t Digits(char *out, unsigned long long v, unsigned base, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (base == 10) {
    // Most values fit 32 bits: a 64-bit division is a library call on
    // 32-bit cores.
    if (v <= 0xFFFFFFFFu) return DigitsIn<10>(out, static_cast<uint32_t>(v), set);
    return DigitsIn<10>(out, v, set);
  }
  return base == 16 ? DigitsIn<16>(out, v, set) : DigitsIn<8>(out, v, set);
}

void PutInteger(Out &o, unsigned long long mag, char sign, unsigned base, bool upper, unsigned flags, int width,
                int prec) {
  char digits[24];
  size_t nd = (prec == 0 && mag == 0) ? 0 : Digits(digits, mag, base, upper);
  int zeros = prec > static_cast<int>(nd) ? prec - static_cast<int>(nd) : 0;
  int body = (sign != 0 ? 1 : 0) + zeros + static_cast<int>(nd);
  if ((flags & (kZero | kMinus)) == kZero && prec < 0 && width > body) {
    zeros += width - body;
    body = width;
  }
  if ((flags & kMinus) == 0) o.Fill(' ', width - body);
  if (sign != 0) o.Put(&sign, 1);
  o.Fill('0', zeros);
  o.Put(digits, nd);
  if ((flags & kMinus) != 0) o.Fill(' ', width - body);
}

void PutText(Out &o, const char *s, size_t n, unsigned flags, int width) {
  int pad = width - static_cast<int>(n > static_cast<size_t>(INT_MAX) ? INT_MAX : n);
  if ((flags & kMinus) == 0) o.Fill(' ', pad);
  o.Put(s, n);
  if ((flags & kMinus) != 0) o.Fill(' ', pad);
}

}  // namespace

namespace qor {

int AsyncLogFormatFast(char *out, const char *format, va_list ap) {
  Out o{out, 0};
  const char *p = format;
  for (;;) {
    const char *pct = strchrnul(p, '%');
    o.Put(p, static_cast<size_t>(pct - p));
    if (*pct == '\0') break;
    p = pct + 1;

    unsigned flags = 0;
    for (;; p++) {
      if (*p == '-') {
        flags |= kMinus;
      } else if (*p == '+') {
        flags |= kPlus;
      } else if (*p == ' ') {
        flags |= kSpace;
      } else if (*p == '0') {
        flags |= kZero;
      } else {
        break;
      }
    }
    int width = 0;
    if (*p == '*') {
      p++;
      width = va_arg(ap, int);
      if (width < 0) {
        if (width < -kMaxField) return -1;
        flags |= kMinus;
        width = -width;
      } else if (width > kMaxField) {
        return -1;
      }
    } else {
      width = ReadNumber(p);
      if (width < 0) return -1;
    }
    if (*p == '$') return -1;  // positional arguments
    int prec = -1;
    if (*p == '.') {
      p++;
      if (*p == '*') {
        p++;
        prec = va_arg(ap, int);
        if (prec < 0) prec = -1;  // as if none was given
        if (prec > kMaxField) return -1;
      } else {
        prec = ReadNumber(p);
        if (prec < 0) return -1;
      }
    }
    Length len = kNone;
    if (*p == 'h') {
      p++;
      len = kH;
      if (*p == 'h') {
        p++;
        len = kHH;
      }
    } else if (*p == 'l') {
      p++;
      len = kL;
      if (*p == 'l') {
        p++;
        len = kLL;
      }
    } else if (*p == 'z') {
      p++;
      len = kZ;
    } else if (*p == 'j') {
      p++;
      len = kJ;
    } else if (*p == 't') {
      p++;
      len = kT;
    }

    const char conv = *p++;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        switch (len) {
          case kHH: v = static_cast<signed char>(va_arg(ap, int)); break;
          case kH: v = static_cast<short>(va_arg(ap, int)); break;
          case kL: v = va_arg(ap, long); break;
          case kLL: v = va_arg(ap, long long); break;
          case kZ: v = static_cast<long long>(va_arg(ap, ptrdiff_t)); break;  // the signed size_t
          case kJ: v = static_cast<long long>(va_arg(ap, intmax_t)); break;
          case kT: v = static_cast<long long>(va_arg(ap, ptrdiff_t)); break;
          default: v = va_arg(ap, int); break;
        }
        const unsigned long long mag =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        const char sign = v < 0 ? '-' : (flags & kPlus) != 0 ? '+' : (flags & kSpace) != 0 ? ' ' : 0;
        PutInteger(o, mag, sign, 10, false, flags, width, prec);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        if ((flags & (kPlus | kSpace)) != 0) return -1;
        unsigned long long v;
        switch (len) {
          case kHH: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case kH: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case kL: v = va_arg(ap, unsigned long); break;
          case kLL: v = va_arg(ap, unsigned long long); break;
          case kZ: v = va_arg(ap, size_t); break;
          case kJ: v = static_cast<unsigned long long>(va_arg(ap, uintmax_t)); break;
          case kT: v = static_cast<unsigned long long>(static_cast<size_t>(va_arg(ap, ptrdiff_t))); break;
          default: v = va_arg(ap, unsigned); break;
        }
        const unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        PutInteger(o, v, 0, base, conv == 'X', flags, width, prec);
        break;
      }
      case 'c': {
        if (len != kNone || (flags & ~static_cast<unsigned>(kMinus)) != 0) return -1;
        const char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
        PutText(o, &c, 1, flags, width);
        break;
      }
      case 's': {
        if (len != kNone || (flags & ~static_cast<unsigned>(kMinus)) != 0) return -1;
        const char *s = va_arg(ap, const char *);
        if (s == nullptr) return -1;
        const size_t n = prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : strlen(s);
        PutText(o, s, n, flags, width);
        break;
      }
      case '%':
        if (flags != 0 || width != 0 || prec >= 0 || len != kNone) return -1;
        o.Put("%", 1);
        break;
      default:
        return -1;  // floating point, %p, %n, %m, wide characters, ...
    }
  }
  out[o.len] = '\0';
  return static_cast<int>(o.len);
}

}  // namespace qor
