// SPDX-License-Identifier: MIT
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
//
// Each directive is parsed into a Directive first, then converted.
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "asyncfile/asyncfile_internal.h"
#include "asyncfile/logtext.h"
#include "qor/asynclog.h"

namespace {

using qor::LogText;

// The type of a va_list parameter: a pointer where va_list is an array, the
// list itself where it is a structure.  The helpers take the formatter's
// parameter by reference and so all advance the one list in place (a
// va_list handed on by value could not be used again by its caller, and a
// va_copy would cost the hot path).
using Args = std::decay<va_list>::type;

constexpr int kMaxField = QOR_ASYNC_LOG_MAX_LINE + 2;  // wider fields: leave them to the C library

enum Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT };

enum Flag : unsigned { kMinus = 1, kPlus = 2, kSpace = 4, kZero = 8 };

// One conversion directive, "%[flags][width][.precision][length]conv",
// with any '*' field already read from the arguments.  Small: passed by
// value, which measured a little faster than by reference.
struct Directive {
  unsigned flags;
  int width;   // 0..kMaxField; a negative '*' width became kMinus
  int prec;    // -1: none (or a negative '*' precision)
  Length len;
  char conv;   // '\0' for a format that ends in '%'
};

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

unsigned ParseFlags(const char *&p) {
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
      return flags;
    }
  }
}

// The width, from the format or '*'; false when it is too wide.
bool ParseWidth(const char *&p, Args &ap, Directive &d) {
  if (*p != '*') {
    d.width = ReadNumber(p);
    return d.width >= 0;
  }
  p++;
  d.width = va_arg(ap, int);
  if (d.width < 0) {
    if (d.width < -kMaxField) return false;
    d.flags |= kMinus;
    d.width = -d.width;
  }
  return d.width <= kMaxField;
}

// The precision, if any, from the format or '*'; false when it is too large.
bool ParsePrecision(const char *&p, Args &ap, Directive &d) {
  d.prec = -1;
  if (*p != '.') return true;
  p++;
  if (*p != '*') {
    d.prec = ReadNumber(p);
    return d.prec >= 0;
  }
  p++;
  d.prec = va_arg(ap, int);
  if (d.prec < 0) d.prec = -1;  // as if none was given
  return d.prec <= kMaxField;
}

Length ParseLength(const char *&p) {
  switch (*p) {
    case 'h':
      p++;
      if (*p != 'h') return kH;
      p++;
      return kHH;
    case 'l':
      p++;
      if (*p != 'l') return kL;
      p++;
      return kLL;
    case 'z': p++; return kZ;
    case 'j': p++; return kJ;
    case 't': p++; return kT;
    default: return kNone;
  }
}

// Parses the directive after a '%' into `d`, leaving `p` after its
// conversion character; false when the directive is left to vsnprintf.
bool ParseDirective(const char *&p, Args &ap, Directive &d) {
  d.flags = ParseFlags(p);
  if (!ParseWidth(p, ap, d)) return false;
  if (*p == '$') return false;  // positional arguments
  if (!ParsePrecision(p, ap, d)) return false;
  d.len = ParseLength(p);
  d.conv = *p++;
  return true;
}

// The argument of %d or %i, of the type its length modifier names.
long long SignedArg(Length len, Args &ap) {
  switch (len) {
    case kHH: return static_cast<signed char>(va_arg(ap, int));
    case kH: return static_cast<short>(va_arg(ap, int));
    case kL: return va_arg(ap, long);
    case kLL: return va_arg(ap, long long);
    case kZ: return static_cast<long long>(va_arg(ap, ptrdiff_t));  // the signed size_t
    case kJ: return static_cast<long long>(va_arg(ap, intmax_t));
    case kT: return static_cast<long long>(va_arg(ap, ptrdiff_t));
    default: return va_arg(ap, int);
  }
}

// The argument of %u, %x, %X or %o, of the type its length modifier names.
unsigned long long UnsignedArg(Length len, Args &ap) {
  switch (len) {
    case kHH: return static_cast<unsigned char>(va_arg(ap, unsigned));
    case kH: return static_cast<unsigned short>(va_arg(ap, unsigned));
    case kL: return va_arg(ap, unsigned long);
    case kLL: return va_arg(ap, unsigned long long);
    case kZ: return va_arg(ap, size_t);
    case kJ: return static_cast<unsigned long long>(va_arg(ap, uintmax_t));
    case kT: return static_cast<unsigned long long>(static_cast<size_t>(va_arg(ap, ptrdiff_t)));
    default: return va_arg(ap, unsigned);
  }
}

// An integer of magnitude `mag` and `sign` (0: none) padded as `d` says.
void PutInteger(LogText &o, unsigned long long mag, char sign, unsigned base, bool upper, Directive d) {
  char digits[24];
  size_t nd = (d.prec == 0 && mag == 0) ? 0 : qor::LogDigits(digits, mag, base, upper);
  int zeros = d.prec > static_cast<int>(nd) ? d.prec - static_cast<int>(nd) : 0;
  int body = (sign != 0 ? 1 : 0) + zeros + static_cast<int>(nd);
  if ((d.flags & (kZero | kMinus)) == kZero && d.prec < 0 && d.width > body) {
    zeros += d.width - body;
    body = d.width;
  }
  if ((d.flags & kMinus) == 0) o.Fill(' ', d.width - body);
  if (sign != 0) o.Put(&sign, 1);
  o.Fill('0', zeros);
  o.Put(digits, nd);
  if ((d.flags & kMinus) != 0) o.Fill(' ', d.width - body);
}

void PutText(LogText &o, const char *s, size_t n, Directive d) {
  int pad = d.width - static_cast<int>(n > static_cast<size_t>(INT_MAX) ? INT_MAX : n);
  if ((d.flags & kMinus) == 0) o.Fill(' ', pad);
  o.Put(s, n);
  if ((d.flags & kMinus) != 0) o.Fill(' ', pad);
}

void PutSigned(LogText &o, Directive d, Args &ap) {
  const long long v = SignedArg(d.len, ap);
  const unsigned long long mag =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  const char sign = v < 0 ? '-' : (d.flags & kPlus) != 0 ? '+' : (d.flags & kSpace) != 0 ? ' ' : 0;
  PutInteger(o, mag, sign, 10, false, d);
}

bool PutUnsigned(LogText &o, Directive d, Args &ap) {
  if ((d.flags & (kPlus | kSpace)) != 0) return false;
  const unsigned long long v = UnsignedArg(d.len, ap);
  const unsigned base = d.conv == 'u' ? 10 : d.conv == 'o' ? 8 : 16;
  PutInteger(o, v, 0, base, d.conv == 'X', d);
  return true;
}

// %c and %s take no length modifier and no flag but '-'.
bool PlainText(Directive d) { return d.len == kNone && (d.flags & ~static_cast<unsigned>(kMinus)) == 0; }

bool PutChar(LogText &o, Directive d, Args &ap) {
  if (!PlainText(d)) return false;
  const char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
  PutText(o, &c, 1, d);
  return true;
}

bool PutString(LogText &o, Directive d, Args &ap) {
  if (!PlainText(d)) return false;
  const char *s = va_arg(ap, const char *);
  if (s == nullptr) return false;
  const size_t n = d.prec >= 0 ? strnlen(s, static_cast<size_t>(d.prec)) : strlen(s);
  PutText(o, s, n, d);
  return true;
}

// Converts one parsed directive; false when it is left to vsnprintf.
bool PutConversion(LogText &o, Directive d, Args &ap) {
  switch (d.conv) {
    case 'd':
    case 'i': PutSigned(o, d, ap); return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o': return PutUnsigned(o, d, ap);
    case 'c': return PutChar(o, d, ap);
    case 's': return PutString(o, d, ap);
    case '%':
      if (d.flags != 0 || d.width != 0 || d.prec >= 0 || d.len != kNone) return false;
      o.Put("%", 1);
      return true;
    default: return false;  // floating point, %p, %n, %m, wide characters, ...
  }
}

// The literal text and directives of `format`; -1 at the first directive
// left to vsnprintf.
int FormatInto(char *out, const char *format, Args &ap) {
  LogText o{out, 0};
  const char *p = format;
  for (;;) {
    const char *pct = strchrnul(p, '%');
    o.Put(p, static_cast<size_t>(pct - p));
    if (*pct == '\0') break;
    p = pct + 1;
    Directive d;
    if (!ParseDirective(p, ap, d) || !PutConversion(o, d, ap)) return -1;
  }
  out[o.len] = '\0';
  return static_cast<int>(o.len);
}

}  // namespace

namespace qor {

int AsyncLogFormatFast(char *out, const char *format, va_list ap) {
  return FormatInto(out, format, ap);
}

}  // namespace qor
