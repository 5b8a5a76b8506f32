/* SPDX-License-Identifier: MIT */
// fuzz/fuzz_util.h - small helpers shared by the libFuzzer targets: a reader
// over the fuzz input, the mismatch check, and quiet stdout.
//
// A target checks every result against its model; a mismatch prints what
// differed to stderr and aborts, so libFuzzer records the input as a crash.
#ifndef QOR_FUZZ_FUZZ_UTIL_H
#define QOR_FUZZ_FUZZ_UTIL_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace qorfuzz {

[[noreturn]] inline void Fail(const char *file, int line, const char *what) {
  fprintf(stderr, "\n*** model mismatch at %s:%d: %s\n", file, line, what);
  fflush(stderr);
  abort();
}

// Checks a condition the model predicts; on failure names it and aborts.
#define FUZZ_CHECK(cond)                                     \
  do {                                                       \
    if (!(cond)) ::qorfuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

// Same, with the two values printed (integral types).
#define FUZZ_CHECK_EQ(got, want)                                                            \
  do {                                                                                      \
    const long long got_ = static_cast<long long>(got);                                     \
    const long long want_ = static_cast<long long>(want);                                   \
    if (got_ != want_) {                                                                    \
      fprintf(stderr, "\n*** %s = %lld, model says %s = %lld\n", #got, got_, #want, want_); \
      ::qorfuzz::Fail(__FILE__, __LINE__, #got " == " #want);                               \
    }                                                                                       \
  } while (0)

// The library prints its diagnostics on stdout; a fuzz run would drown in
// them.  libFuzzer reports on stderr, which stays.
inline void SilenceStdout() {
  fflush(stdout);
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}

// QOR_FUZZ_TRACE=1 in the environment makes a target print each operation
// on stderr: for reading a crash input, not for fuzzing.
inline bool &TraceOn() {
  static bool on = false;
  return on;
}
inline void InitTrace() {
  const char *t = getenv("QOR_FUZZ_TRACE");
  TraceOn() = t != nullptr && t[0] != '\0' && t[0] != '0';
}
#define FUZZ_TRACE(...)                                     \
  do {                                                      \
    if (::qorfuzz::TraceOn()) fprintf(stderr, __VA_ARGS__); \
  } while (0)

// Printable form of a string for traces.
inline std::string Show(const std::string &s, size_t max = 40) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < max; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out + "\"";
}

// Consumes the fuzz input from the front.  Past the end every read gives
// zeros (and strings are empty), so any input is a valid script.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  bool Empty() const { return p_ >= end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() {
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  int16_t I16() { return static_cast<int16_t>(U16()); }

  // Bytes up to the next NUL (consumed) or the end of the input.
  std::string Str() {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p_, 0, Left()));
    const uint8_t *stop = nul != nullptr ? nul : end_;
    std::string s(reinterpret_cast<const char *>(p_), static_cast<size_t>(stop - p_));
    p_ = nul != nullptr ? nul + 1 : end_;
    return s;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

// A directory for a target's files: $QOR_FUZZ_TMPDIR, else /dev/shm (tmpfs:
// the configuration write-back syncs, which is slow on a disk), else $TMPDIR
// or /tmp.  Created once per process; the caller removes what it puts there.
inline std::string MakeScratchDir(const char *tag) {
  const char *base = getenv("QOR_FUZZ_TMPDIR");
  if (base == nullptr || base[0] == '\0') {
    base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
  }
  std::string templ = std::string(base) + "/qor-fuzz-" + tag + "-XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  return templ;
}

}  // namespace qorfuzz

#endif  // QOR_FUZZ_FUZZ_UTIL_H
