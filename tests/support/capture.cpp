// SPDX-License-Identifier: MIT
#include "support/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "qor/log.h"
#include "support/procstat.h"

namespace qortest {

// The flush sends text already buffered to the real standard output before descriptor 1 is pointed
// at the file; otherwise it would end up in the capture. saved_ keeps a duplicate of the old
// descriptor 1, and a non-negative value marks the capture as running.
StdoutCapture::StdoutCapture() {
  char tmpl[] = "/tmp/qor-capture-XXXXXX";
  fflush(stdout);
  fd_ = mkstemp(tmpl);
  path_ = tmpl;
  saved_ = dup(1);
  dup2(fd_, 1);
}

StdoutCapture::~StdoutCapture() { Stop(); }

// Ends the capture once. A second call, including the destructor's after an explicit Stop(), finds
// saved_ at -1 and returns an empty string.
std::string StdoutCapture::Stop() {
  if (saved_ < 0) return std::string();
  // Must come before the dup2, so that buffered text still goes to the file.
  fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  saved_ = -1;
  std::string out;
  // fd_ shares its file offset with the redirected descriptor 1, so it stands after the last
  // write. Rewinding is harmless here because descriptor 1 has already been restored.
  lseek(fd_, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd_, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd_);
  unlink(path_.c_str());
  return out;
}

LiveCapture::LiveCapture() {
  char tmpl[] = "/tmp/qor-live-capture-XXXXXX";
  fflush(stdout);
  fd_ = mkstemp(tmpl);
  // saved_ stays -1, so output is not redirected, and Text() and Stop() return empty text.
  if (fd_ < 0) return;
  unlink(tmpl);  // read through the descriptor only
  saved_ = dup(1);
  dup2(fd_, 1);
}

LiveCapture::~LiveCapture() { Stop(); }

std::string LiveCapture::Text() {
  if (saved_ < 0) return text_;
  fflush(stdout);
  std::string out;
  char buf[65536];
  ssize_t n;
  // pread takes its own offset and leaves the shared one alone. A seek here would move the
  // position at which other threads' output is written and overwrite earlier text.
  for (off_t off = 0; (n = pread(fd_, buf, sizeof(buf), off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool LiveCapture::WaitCount(const std::string &needle, int times, int timeoutMs) {
  // Each check rereads the capture from the start, so a needle printed in two pieces is still
  // found.
  return WaitFor([&] { return Count(Text(), needle) >= times; }, timeoutMs);
}

std::string LiveCapture::Stop() {
  if (saved_ < 0) return text_;
  // Taken while saved_ is still set, since Text() afterwards returns only the stored copy.
  text_ = Text();
  if (::testing::Test::HasFailure()) fwrite(text_.data(), 1, text_.size(), stderr);
  dup2(saved_, 1);
  close(saved_);
  close(fd_);
  saved_ = -1;
  return text_;
}

LogCapture::LogCapture() : active_(true) { QorLogSetHandler(&LogCapture::Take, this); }

LogCapture::~LogCapture() { Stop(); }

void LogCapture::Take(const QorLogRecord *record, void *self) {
  LogCapture *c = static_cast<LogCapture *>(self);
  std::lock_guard<std::mutex> lock(c->mu_);
  c->text_.append(record->text, record->length);
}

std::string LogCapture::Stop() {
  if (active_) {
    QorLogSetHandler(nullptr, nullptr);  // on return no Take() is running
    active_ = false;
  }
  // Read without mu_, as the handler has been removed by now.
  return text_;
}

std::string CaptureStdout(const std::function<void()> &fn) {
  StdoutCapture cap;
  fn();
  return cap.Stop();
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and empty text gives no lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> Grep(const std::vector<std::string> &lines, const std::string &needle) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string MaskTime(const std::string &text) {
  static const std::regex stamp("\\[time:[0-9]+:[0-9]{3}\\]");
  return std::regex_replace(text, stamp, "[time:S:MMM]");
}

int Count(const std::string &hay, const std::string &needle) {
  int n = 0;
  // The search resumes after the whole match, so "aaaa" holds "aa" twice.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) n++;
  return n;
}

std::string MaskSourceLines(const std::string &text) {
  // Exactly four digits match: "][0421]" is masked, "][12345]" is not.
  static const std::regex line("\\]\\[[0-9]{4}\\]");
  return std::regex_replace(MaskTime(text), line, "][NNNN]");
}

std::string ErrorLine(const char *func, const std::string &text) {
  char head[64];
  // Pads on the left: "Send" gets 11 spaces before it.
  snprintf(head, sizeof(head), "[%15s]", func);
  return std::string("[QOR][time:S:MMM]\033[0;31m[ERROR]") + head + "[NNNN]" + func + text + "\033[0m";
}

std::string ErrorHead(const std::string &func) {
  char head[96];
  snprintf(head, sizeof(head), "[%15s]", func.c_str());
  return std::string("[QOR][time:S:MMM]\033[0;31m[ERROR]") + head + "[NNNN]";
}

std::string PrintedError(const std::string &func, const std::string &text) {
  // With the newline ahead of the reset, splitting into lines moves the reset to the front of the
  // next line, where ErrorLines() strips it.
  return ErrorHead(func) + text + "\n\033[0m";
}

std::vector<std::string> ErrorLines(const std::string &out) {
  std::vector<std::string> lines = Lines(MaskSourceLines(out));
  for (std::string &l : lines) {
    // The reset is four bytes, counting the escape character as one. A last line holding nothing
    // else stays in the result as an empty string.
    if (l.compare(0, 4, "\033[0m") == 0) l.erase(0, 4);
  }
  return lines;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qor-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS removes
  // symbolic links themselves without following them out of the tree.
  nftw(
      path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string Ptr(const void *p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

unsigned long long MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions of a millisecond are dropped: 2 s and 345678901 ns give 2345.
  return static_cast<unsigned long long>(ts.tv_sec) * 1000 + static_cast<unsigned long long>(ts.tv_nsec) / 1000000;
}

long long MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qortest
