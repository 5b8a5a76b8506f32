// SPDX-License-Identifier: MIT
// asyncfile/logformat.cpp - the log's message formatter for the common case.
//
// Formatting the caller's message is most of what a log call costs on the
// caller's thread, and the C library's vsnprintf spends much of that on
// setting up a string stream.  This formats the conversions log lines
// mostly use (d i u x X o c s %, flags - + space 0, widths and precisions,
// also from '*', length modifiers hh h l ll z j t) exactly as vsnprintf
// does.  Each other directive it knows (floating point, %p, %m, wide
// characters, '#', a null %s, other flag combinations) goes to the C
// library alone, with its argument read here.
//
// A line keeps 4094 characters, so no field is made wider than that: a
// width or precision of INT_MAX (from '*' or the format's digits) gives the
// same line as vsnprintf does, without making two gigabytes of padding to
// throw away.  Digits beyond INT_MAX fail the directive as they fail in the
// C library: the text before it is the message.
//
// Only positional arguments, %n and what it does not know make it give up
// (-1), so that the caller formats the whole message with vsnprintf
// instead.  Giving up may happen after some arguments were consumed: the
// caller keeps a va_copy for the fallback.
//
// Each directive is parsed into a Directive first, then converted.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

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

constexpr size_t kMax = LogText::kMax;
// A precision past which no double or long double has a digit left to
// show (the smallest long double has 16445 decimals): a longer one gives
// the same text, so the C library is never asked for more.
constexpr int kMaxFloatPrecision = 16500;
// Other precisions (zeros of an integer, bytes of a string) beyond this
// add nothing to a line of kMax characters.
constexpr int kMaxTextPrecision = static_cast<int>(kMax) + 64;

enum Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT, kBigL };

enum Flag : unsigned { kMinus = 1, kPlus = 2, kSpace = 4, kZero = 8, kHash = 16 };

// One conversion directive, "%[flags][width][.precision][length]conv",
// with any '*' field already read from the arguments.  Small: passed by
// value, which measured a little faster than by reference.  Fields are
// kept whole (up to INT_MAX): only what lands inside the line is made.
struct Directive {
  unsigned flags;
  int width;   // 0..INT_MAX; a negative '*' width became kMinus
  int prec;    // -1: none (or a negative '*' precision)
  Length len;
  char conv;   // '\0' for a format that ends in '%'
};

// What became of a directive: done, left to the C library for the whole
// format, or failed where the C library fails (the text before it is the
// message).
enum Outcome { kDone, kWholeFormat, kFailsHere };

// Reads a decimal field; false when it is beyond INT_MAX, which the C
// library refuses.
bool ReadNumber(const char *&p, int &out) {
  long long v = 0;
  bool over = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (!over) v = v * 10 + (*p - '0');
    if (v > INT_MAX) over = true;
  }
  out = over ? INT_MAX : static_cast<int>(v);
  return !over;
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
    } else if (*p == '#') {
      flags |= kHash;
    } else {
      return flags;
    }
  }
}

// The width, from the format or '*'; false when its digits overflow.
bool ParseWidth(const char *&p, Args &ap, Directive &d) {
  if (*p != '*') return ReadNumber(p, d.width);
  p++;
  d.width = va_arg(ap, int);
  if (d.width < 0) {
    d.flags |= kMinus;
    d.width = d.width == INT_MIN ? INT_MAX : -d.width;  // as wide: past any line
  }
  return true;
}

// The precision, if any, from the format or '*'; false when its digits
// overflow.
bool ParsePrecision(const char *&p, Args &ap, Directive &d) {
  d.prec = -1;
  if (*p != '.') return true;
  p++;
  if (*p != '*') return ReadNumber(p, d.prec);
  p++;
  d.prec = va_arg(ap, int);
  if (d.prec < 0) d.prec = -1;  // as if none was given
  return true;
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
    case 'L': p++; return kBigL;
    default: return kNone;
  }
}

// Parses the directive after a '%' into `d`, leaving `p` after its
// conversion character.
Outcome ParseDirective(const char *&p, Args &ap, Directive &d) {
  d.flags = ParseFlags(p);
  if (!ParseWidth(p, ap, d)) return kFailsHere;
  if (*p == '$') return kWholeFormat;  // positional arguments
  if (!ParsePrecision(p, ap, d)) return kFailsHere;
  d.len = ParseLength(p);
  d.conv = *p;
  if (d.conv == '\0') return kWholeFormat;  // a format that ends inside a directive
  p++;
  return kDone;
}

// The argument of %d or %i, of the type its length modifier names.
long long SignedArg(Length len, Args &ap) {
  switch (len) {
    case kHH: return static_cast<signed char>(va_arg(ap, int));
    case kH: return static_cast<short>(va_arg(ap, int));
    case kL: return va_arg(ap, long);
    case kLL: return va_arg(ap, long long);
    // The next three read different types on some targets (32-bit ARM: int,
    // long long, int); on x86-64 they happen to be alike.
    case kZ: return static_cast<long long>(va_arg(ap, ptrdiff_t));  // NOLINT(bugprone-branch-clone): types differ per target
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

// `n` copies of `c`, n up to INT_MAX and more: LogText keeps what fits.
void FillWide(LogText &o, char c, long long n) { o.Fill(c, n > INT_MAX ? INT_MAX : static_cast<int>(n)); }

// An integer of magnitude `mag` and `sign` (0: none) padded as `d` says.
// Counted in long long: a width or precision may be INT_MAX.
void PutInteger(LogText &o, unsigned long long mag, char sign, unsigned base, bool upper, Directive d) {
  char digits[24];
  const long long nd = (d.prec == 0 && mag == 0) ? 0 : static_cast<long long>(qor::LogDigits(digits, mag, base, upper));
  long long zeros = d.prec > nd ? d.prec - nd : 0;
  long long body = (sign != 0 ? 1 : 0) + zeros + nd;
  if ((d.flags & (kZero | kMinus)) == kZero && d.prec < 0 && d.width > body) {
    zeros += d.width - body;
    body = d.width;
  }
  if ((d.flags & kMinus) == 0) FillWide(o, ' ', d.width - body);
  if (sign != 0) o.Put(&sign, 1);
  FillWide(o, '0', zeros);
  o.Put(digits, static_cast<size_t>(nd));
  if ((d.flags & kMinus) != 0) FillWide(o, ' ', d.width - body);
}

void PutText(LogText &o, const char *s, size_t n, Directive d) {
  const long long pad = d.width - static_cast<long long>(n);
  if ((d.flags & kMinus) == 0) FillWide(o, ' ', pad);
  o.Put(s, n);
  if ((d.flags & kMinus) != 0) FillWide(o, ' ', pad);
}

// The conversions below decline (false) before they read their argument,
// leaving it to PutWithLibrary.
bool PutSigned(LogText &o, Directive d, Args &ap) {
  if ((d.flags & kHash) != 0 || d.len == kBigL) return false;
  const long long v = SignedArg(d.len, ap);
  const unsigned long long mag =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  const char sign = v < 0 ? '-' : (d.flags & kPlus) != 0 ? '+' : (d.flags & kSpace) != 0 ? ' ' : '\0';
  PutInteger(o, mag, sign, 10, false, d);
  return true;
}

bool PutUnsigned(LogText &o, Directive d, Args &ap) {
  if ((d.flags & (kPlus | kSpace | kHash)) != 0 || d.len == kBigL) return false;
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

// Converts one parsed directive; false when it is left to PutWithLibrary.
bool PutConversion(LogText &o, Directive d, Args &ap) {
  switch (d.conv) {
    case 'd':
    case 'i': return PutSigned(o, d, ap);
    case 'u':
    case 'x':
    case 'X':
    case 'o': return PutUnsigned(o, d, ap);
    case 'c': return PutChar(o, d, ap);
    case '%':
      if (d.flags != 0 || d.width != 0 || d.prec >= 0 || d.len != kNone) return false;
      o.Put("%", 1);
      return true;
    default: return false;
  }
}

// ---- directives made by the C library, with bounded fields -----------------

// The type a directive's argument is read as.
enum Kind { kSignedArg, kUnsignedArg, kCharArg, kWideCharArg, kStringArg, kWideStringArg, kPointerArg, kDoubleArg,
            kLongDoubleArg, kNoArg };

// The kind of `d`'s argument and the length modifier to format it with
// (integers are read as their type, then formatted as long long); false
// for a directive left to the C library with the whole format.
bool KindOf(Directive d, Kind &kind, const char *&len) {
  len = "";
  switch (d.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (d.len == kBigL) return false;
      kind = d.conv == 'd' || d.conv == 'i' ? kSignedArg : kUnsignedArg;
      len = "ll";
      return true;
    case 'c':
    case 's':
      if (d.len != kNone && d.len != kL) return false;
      kind = d.len == kL ? (d.conv == 'c' ? kWideCharArg : kWideStringArg) : (d.conv == 'c' ? kCharArg : kStringArg);
      len = d.len == kL ? "l" : "";
      return true;
    case 'C':
    case 'S':
    case 'p':
    case 'm':
    case '%':
      if (d.len != kNone) return false;
      kind = d.conv == 'C' ? kWideCharArg : d.conv == 'S' ? kWideStringArg : d.conv == 'p' ? kPointerArg : kNoArg;
      return true;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (d.len != kNone && d.len != kL && d.len != kBigL) return false;
      kind = d.len == kBigL ? kLongDoubleArg : kDoubleArg;
      len = d.len == kBigL ? "L" : "";
      return true;
    default: return false;  // %n, and what this formatter does not know
  }
}

// "%<flags><width>.<prec><len><conv>" into `spec` (room for 64).
void BuildSpec(char *spec, Directive d, long long width, int prec, const char *len) {
  LogText t{spec, 0};
  t.Put("%", 1);
  if ((d.flags & kMinus) != 0) t.Put("-", 1);
  if ((d.flags & kPlus) != 0) t.Put("+", 1);
  if ((d.flags & kSpace) != 0) t.Put(" ", 1);
  if ((d.flags & kZero) != 0) t.Put("0", 1);
  if ((d.flags & kHash) != 0) t.Put("#", 1);
  char digits[24];
  if (width > 0) t.Put(digits, qor::LogDigits(digits, static_cast<unsigned long long>(width), 10, false));
  if (prec >= 0) {
    t.Put(".", 1);
    t.Put(digits, qor::LogDigits(digits, static_cast<unsigned>(prec), 10, false));
  }
  t.Put(len, strlen(len));
  t.Put(&d.conv, 1);
  spec[t.len] = '\0';
}

int LibraryFormat(char *out, size_t size, const char *spec, ...) {
  va_list ap;
  va_start(ap, spec);
  const int n = vsnprintf(out, size, spec, ap);
  va_end(ap);
  return n;
}

// The argument of a directive the C library formats.
struct PieceArg {
  Kind kind;
  long long i;
  unsigned long long u;
  int c;
  wint_t wc;
  const void *p;
  double f;
  long double lf;
};

int FormatPiece(char *out, size_t size, const char *spec, const PieceArg &a) {
  switch (a.kind) {
    case kSignedArg: return LibraryFormat(out, size, spec, a.i);
    case kUnsignedArg: return LibraryFormat(out, size, spec, a.u);
    case kCharArg: return LibraryFormat(out, size, spec, a.c);
    case kWideCharArg: return LibraryFormat(out, size, spec, a.wc);
    case kStringArg:
    case kWideStringArg:
    case kPointerArg: return LibraryFormat(out, size, spec, a.p);
    case kDoubleArg: return LibraryFormat(out, size, spec, a.f);
    case kLongDoubleArg: return LibraryFormat(out, size, spec, a.lf);
    default: return LibraryFormat(out, size, spec);
  }
}

// Reads the argument of `d` as its kind says.
void ReadArg(PieceArg &a, Directive d, Args &ap) {
  switch (a.kind) {
    case kSignedArg: a.i = SignedArg(d.len, ap); break;
    case kUnsignedArg: a.u = UnsignedArg(d.len, ap); break;
    case kCharArg: a.c = va_arg(ap, int); break;
    case kWideCharArg: a.wc = va_arg(ap, wint_t); break;
    case kStringArg:
    case kWideStringArg:
    case kPointerArg: a.p = va_arg(ap, const void *); break;
    case kDoubleArg: a.f = va_arg(ap, double); break;
    case kLongDoubleArg: a.lf = va_arg(ap, long double); break;
    default: break;
  }
}

// One directive this formatter does not make itself (floating point, %p,
// %m, wide characters, '#', a null string, other flags), made by the C
// library straight into the line, with its fields bounded so that the
// library never makes more than the line keeps: a precision beyond what
// can change the text is cut (kMaxFloatPrecision, kMaxTextPrecision), and
// a width that pads the value out of the line is cut to one that still
// does.  The text is the same as with the fields given.  `errnoAtStart` is
// what %m prints.
Outcome PutPiece(LogText &o, Directive d, const PieceArg &a, const char *len, int errnoAtStart) {
  const bool floating = a.kind == kDoubleArg || a.kind == kLongDoubleArg;
  const int precCap = floating ? kMaxFloatPrecision : kMaxTextPrecision;
  const int prec = d.prec > precCap ? precCap : d.prec;
  const size_t room = kMax - o.len;
  char spec[64];
  long long width = d.width;
  if (width > static_cast<long long>(room)) {
    // Padding of room + 1 or more puts the value past the line either way.
    BuildSpec(spec, d, 0, prec, len);
    errno = errnoAtStart;
    const int body = FormatPiece(nullptr, 0, spec, a);
    if (body >= 0 && width > body + static_cast<long long>(room) + 1) width = body + static_cast<long long>(room) + 1;
  }
  BuildSpec(spec, d, width, prec, len);
  char *dst = o.buf + o.len;
  memset(dst, 0, room + 1);  // what a failed conversion made is kept, up to its end
  errno = errnoAtStart;
  const int n = FormatPiece(dst, room + 1, spec, a);
  if (n < 0) {
    o.len += strnlen(dst, room);
    return kFailsHere;
  }
  o.len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  return kDone;
}

// PutPiece for a directive whose argument is still in `ap`.
Outcome PutWithLibrary(LogText &o, Directive d, Args &ap, int errnoAtStart) {
  PieceArg a = {};
  const char *len;
  if (!KindOf(d, a.kind, len)) return kWholeFormat;
  ReadArg(a, d, ap);
  return PutPiece(o, d, a, len, errnoAtStart);
}

// %s: made here unless it has flags but '-', a length modifier or a null
// string (the C library's "(null)").
Outcome PutString(LogText &o, Directive d, Args &ap, int errnoAtStart) {
  if (!PlainText(d)) return PutWithLibrary(o, d, ap, errnoAtStart);
  const char *s = va_arg(ap, const char *);
  if (s == nullptr) {
    PieceArg a = {};
    a.kind = kStringArg;
    return PutPiece(o, d, a, "", errnoAtStart);
  }
  const size_t n = d.prec >= 0 ? strnlen(s, static_cast<size_t>(d.prec)) : strlen(s);
  PutText(o, s, n, d);
  return kDone;
}

// The literal text and directives of `format`; -1 at the first directive
// left to vsnprintf with the whole format.
int FormatInto(char *out, const char *format, Args &ap) {
  const int errnoAtStart = errno;
  LogText o{out, 0};
  const char *p = format;
  for (;;) {
    const char *pct = strchrnul(p, '%');
    o.Put(p, static_cast<size_t>(pct - p));
    if (*pct == '\0') break;
    p = pct + 1;
    Directive d;
    Outcome r = ParseDirective(p, ap, d);
    if (r == kDone && d.conv == 's') {
      r = PutString(o, d, ap, errnoAtStart);
    } else if (r == kDone && !PutConversion(o, d, ap)) {
      r = PutWithLibrary(o, d, ap, errnoAtStart);
    }
    if (r == kWholeFormat) {
      errno = errnoAtStart;
      return -1;
    }
    if (r == kFailsHere) break;
  }
  out[o.len] = '\0';
  errno = errnoAtStart;
  return static_cast<int>(o.len);
}

}  // namespace

namespace qor {

int AsyncLogFormatFast(char *out, const char *format, va_list ap) {
  return FormatInto(out, format, ap);
}

}  // namespace qor
