// Built-in exercises, through the public API: the queue exercise's printed
// course (32 words in the order sent, 33 receives, one empty), its sender's
// versioned second name, and the asynchronous file exercise's "./b.txt" and
// per-pass lines, also from a directory it may not write.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qor/exercise.h"
#include "qor/msgqueue.h"
#include "support/capture.h"

using qortest::CaptureStdout;
using qortest::Count;
using qortest::Lines;
using qortest::MaskTime;

namespace {

std::string Ptr(const void *p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// An ERROR line as printed, time stamp and line number masked (see Mask),
// without its newline and with the colour reset that follows the newline
// moved to the front of the next line (see SplitLines).
std::string ErrorLine(const std::string &func, const std::string &text) {
  char fn[64];
  snprintf(fn, sizeof(fn), "%15s", func.c_str());
  return "[QOR][time:S:MMM]\033[0;31m[ERROR][" + std::string(fn) + "][LLLL]" + text;
}

// Masks the time stamp and the four-digit source line of every ERROR line.
std::string Mask(const std::string &out) {
  static const std::regex line("(\\[ERROR\\]\\[[^\\]]*\\])\\[[0-9]{4}\\]");
  return std::regex_replace(MaskTime(out), line, "$1[LLLL]");
}

// Lines of masked output, each with the previous line's colour reset taken
// off its front.  The last element is the final reset alone, when present.
std::vector<std::string> SplitLines(const std::string &out) {
  std::vector<std::string> lines = Lines(Mask(out));
  for (std::string &l : lines) {
    if (l.compare(0, 4, "\033[0m") == 0) l.erase(0, 4);
  }
  return lines;
}

// The lines that contain `needle`, in order.
std::vector<std::string> Grep(const std::vector<std::string> &lines, const std::string &needle) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string Hex(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lx", v);
  return buf;
}

// ---------------------------------------------------------------------------
// Queue exercise

// The course of one QorMessageQueueTest run, checked line by line for the
// queue printed in its "q1" line.
void ExpectQueueCourse(const std::vector<std::string> &lines, const std::string &q) {
  std::vector<std::string> sends = Grep(lines, "]sned q " + q + " ");
  ASSERT_EQ(sends.size(), 32u);
  for (unsigned long i = 32, k = 0; i >= 1; i--, k++) {
    EXPECT_EQ(sends[k], ErrorLine("sendmsg", "sned q " + q + " ret 0 msg " + Hex(i)));
  }
  std::vector<std::string> receives = Grep(lines, "]receive q " + q + " ");
  ASSERT_EQ(receives.size(), 33u);
  std::vector<std::string> words;
  int empty = 0;
  for (const std::string &r : receives) {
    if (r == ErrorLine("recivemsg", "receive q " + q + " ret -11 msg (nil)")) {
      empty++;
    } else {
      words.push_back(r);
    }
  }
  EXPECT_EQ(empty, 1);
  ASSERT_EQ(words.size(), 32u);
  for (unsigned long i = 32, k = 0; i >= 1; i--, k++) {
    EXPECT_EQ(words[k], ErrorLine("recivemsg", "receive q " + q + " ret 0 msg 0x" + Hex(i)));
  }
  // The one empty receive is the last, or the first when the receiver
  // started before the sender's first send.
  EXPECT_TRUE(receives.back().find("ret -11") != std::string::npos ||
              receives.front().find("ret -11") != std::string::npos);
}

// The queue address printed in the "q1" line of QorMessageQueueTest.
std::string QueueOf(const std::string &q1Line) {
  static const std::regex q1("\\]q1 (0x[0-9a-f]+)$");
  std::smatch m;
  if (!std::regex_search(q1Line, m, q1)) return std::string();
  return m[1];
}

TEST(QueueExercise, PassesThirtyTwoWordsInOrderAndOneEmptyReceive) {
  std::vector<std::string> lines = SplitLines(CaptureStdout([] { QorMessageQueueTest(); }));
  ASSERT_GE(lines.size(), 3u);
  std::vector<std::string> q1 = Grep(lines, "]q1 ");
  ASSERT_EQ(q1.size(), 1u);
  std::string q = QueueOf(q1[0]);
  ASSERT_FALSE(q.empty()) << q1[0];
  EXPECT_EQ(q1[0], ErrorLine("QorMessageQueueTest", "q1 " + q));

  // The queue's own create line comes first and its release line last (the
  // destroy runs after both threads were joined).
  EXPECT_EQ(lines[0], ErrorLine("QorMessageQueueCreate", "create " + q + " name (QTest1)"));
  EXPECT_EQ(lines[1], q1[0]);
  ASSERT_EQ(lines.back(), "");  // the final colour reset, alone
  EXPECT_EQ(lines[lines.size() - 2], ErrorLine("QorMessageQueueRelease", "release " + q + " name (QTest1)"));
  EXPECT_EQ(lines.size(), 2u + 32u + 33u + 1u + 1u);
  ExpectQueueCourse(lines, q);
}

// Two exercises at once share nothing: each has its own queue and course.
TEST(QueueExercise, ConcurrentRunsKeepTheirOwnCourse) {
  std::vector<std::string> lines = SplitLines(CaptureStdout([] {
    std::thread other(QorMessageQueueTest);
    QorMessageQueueTest();
    other.join();
  }));
  std::vector<std::string> q1 = Grep(lines, "]q1 ");
  ASSERT_EQ(q1.size(), 2u);
  std::string a = QueueOf(q1[0]);
  std::string b = QueueOf(q1[1]);
  ASSERT_FALSE(a.empty());
  ASSERT_NE(a, b);
  ExpectQueueCourse(lines, a);
  ExpectQueueCourse(lines, b);
}

// The sender's name "sendmsg" exists only as version QOR_1.0: dlvsym finds
// the exercise there, a plain lookup still finds the C library's socket call.
TEST(QueueExercise, SenderIsSendmsgOnlyUnderItsVersion) {
  void *lib = dlopen("libqor.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) GTEST_SKIP() << "static build: the sender has no second name";
  void *versioned = dlvsym(lib, "sendmsg", "QOR_1.0");
  void *plain = dlsym(lib, "sendmsg");
  void *named = dlsym(lib, "QorMessageQueueTestSender");
  dlclose(lib);
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned, named);
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain, versioned);
  Dl_info info;
  ASSERT_NE(dladdr(plain, &info), 0);
  EXPECT_EQ(strstr(info.dli_fname, "libqor"), nullptr) << info.dli_fname;

  // Called through that name it is the exercise's sender.
  QorMessageQueue *q = nullptr;
  CaptureStdout([&] { q = QorMessageQueueCreate("sym", 0); });
  ASSERT_NE(q, nullptr);
  auto *sender = reinterpret_cast<void *(*)(void *)>(versioned);
  std::vector<std::string> lines = SplitLines(CaptureStdout([&] { EXPECT_EQ(sender(q), nullptr); }));
  EXPECT_EQ(Grep(lines, "]sned q " + Ptr(q) + " ret 0 msg ").size(), 32u);
  for (uintptr_t want = 32; want >= 1; want--) {
    uintptr_t word = 0;
    ASSERT_EQ(QorMessageQueueReceiveMsg(q, &word, 0), 0);
    EXPECT_EQ(word, want);
  }
  CaptureStdout([&] { QorMessageQueueDestroy(q); });
}

// Stale and null handles: the queue refuses them and every pass says so; a
// null queue prints nothing (the receiver still paces its 33 passes).
TEST(QueueExercise, RoutinesReportRefusedHandles) {
  QorMessageQueue *stale = nullptr;
  CaptureStdout([&] {
    stale = QorMessageQueueCreate("stale", 0);
    QorMessageQueueDestroy(stale);
  });
  ASSERT_NE(stale, nullptr);
  std::string s = Ptr(stale);
  std::string out = CaptureStdout([&] {
    std::thread receiver([&] { EXPECT_EQ(recivemsg(stale), nullptr); });
    std::thread idle([] { EXPECT_EQ(recivemsg(nullptr), nullptr); });
    EXPECT_EQ(QorMessageQueueTestSender(stale), nullptr);
    EXPECT_EQ(QorMessageQueueTestSender(nullptr), nullptr);
    receiver.join();
    idle.join();
  });
  std::vector<std::string> lines = SplitLines(out);
  EXPECT_EQ(Grep(lines, "]sned q " + s + " ret -22 msg ").size(), 32u);
  std::vector<std::string> receives = Grep(lines, "]receive q ");
  ASSERT_EQ(receives.size(), 33u);
  for (const std::string &r : receives) EXPECT_EQ(r, ErrorLine("recivemsg", "receive q " + s + " ret -11 msg (nil)"));
  EXPECT_EQ(Count(out, "[QOR]"), 32 + 33);
}

}  // namespace
