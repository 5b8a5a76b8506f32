/* SPDX-License-Identifier: MIT */
// Test helpers: capture what the library prints on standard output.
#ifndef QOR_TESTS_SUPPORT_CAPTURE_H
#define QOR_TESTS_SUPPORT_CAPTURE_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qor/log.h"

namespace qortest {

// Runs `fn` with file descriptor 1 redirected to a temporary file and returns
// everything printed meanwhile (stdout is flushed before and after).
std::string CaptureStdout(const std::function<void()> &fn);

// Starts capturing now; Stop() returns the text.  For output that other
// threads produce while the test waits.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Stop();

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string path_;
};

// Standard output redirected to a file that can be read while the library's
// threads keep printing (StdoutCapture yields its text only at the end).
// Stop() restores standard output and returns the text, again on a later
// call; when the test has failed by then, the text is shown on standard
// error, since failures reported meanwhile went into the capture.
class LiveCapture {
 public:
  LiveCapture();
  ~LiveCapture();
  LiveCapture(const LiveCapture &) = delete;
  LiveCapture &operator=(const LiveCapture &) = delete;
  std::string Text();  // everything printed so far
  // Waits until `needle` occurs at least `times` times.
  bool WaitCount(const std::string &needle, int times, int timeoutMs = 5000);
  std::string Stop();

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Collects the library's diagnostic lines through the log handler
// (QorLogSetHandler) from construction to Stop(), exactly as they would have
// been printed; nothing of them reaches standard output meanwhile.  Simpler
// than StdoutCapture where only the library's lines matter.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string Stop();

 private:
  static void Take(const QorLogRecord *record, void *self);
  bool active_ = false;
  std::mutex mu_;
  std::string text_;
};

// Splits `text` into lines at '\n' (the newline is not kept; a trailing
// partial line is kept).
std::vector<std::string> Lines(const std::string &text);

// Replaces each "[time:<s>:<mmm>]" stamp by "[time:S:MMM]" so lines compare
// exactly.
std::string MaskTime(const std::string &text);

// The lines of `lines` that contain `needle`, in order.
std::vector<std::string> Grep(const std::vector<std::string> &lines, const std::string &needle);

// MaskTime, and each source line number "][<4 digits>]" made "][NNNN]".
std::string MaskSourceLines(const std::string &text);

// An ERROR line of `func` ("[QOR]" tag, colour, padded name) as
// MaskSourceLines shows it; `text` follows the function's name.
std::string ErrorLine(const char *func, const std::string &text);

// The head of an ERROR line of `func` as MaskSourceLines shows it: "[QOR]"
// tag, time, colour, "[ERROR]", the name padded to 15 and "[NNNN]".
std::string ErrorHead(const std::string &func);

// A whole ERROR line of `func` whose message is `text` and a newline, as
// MaskSourceLines shows it (the colour reset follows the newline).
std::string PrintedError(const std::string &func, const std::string &text);

// The lines of printed output as MaskSourceLines shows them, each without
// the colour reset that the previous ERROR line left at its front: an ERROR
// line is then ErrorHead(func) + its message.  The last element is the
// final reset alone, when present.
std::vector<std::string> ErrorLines(const std::string &out);

// Count of non-overlapping occurrences of `needle` in `hay`.
int Count(const std::string &hay, const std::string &needle);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string File(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }  // empty if it could not be made

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string &path);

// A pointer as the library prints it with "%p".
std::string Ptr(const void *p);

// CLOCK_MONOTONIC in milliseconds, the clock of the library's time stamps.
unsigned long long MonotonicMs();

// Milliseconds since `t0` on the steady clock.
long long MsSince(std::chrono::steady_clock::time_point t0);

}  // namespace qortest

#endif
