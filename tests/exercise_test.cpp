// SPDX-License-Identifier: MIT
// Built-in exercises, through the public API: the queue exercise's printed
// course (32 words in the order sent, 33 receives, one empty), its sender's
// versioned second name, and the asynchronous file exercise's "./b.txt" and
// per-pass lines, also from a directory it may not write, and a link at
// "./b.txt", followed only when root or the running user placed it.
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
#include "support/files.h"
#include "support/defaultlog.h"

using qortest::ReadFile;
using qortest::Ptr;
using qortest::CaptureStdout;
using qortest::Count;
using qortest::ErrorHead;
using qortest::ErrorLines;
using qortest::Grep;
using qortest::Lines;
using qortest::MaskTime;

namespace {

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
    EXPECT_EQ(sends[k], ErrorHead("sendmsg") + "sned q " + q + " ret 0 msg " + Hex(i));
  }
  std::vector<std::string> receives = Grep(lines, "]receive q " + q + " ");
  ASSERT_EQ(receives.size(), 33u);
  std::vector<std::string> words;
  int empty = 0;
  for (const std::string &r : receives) {
    if (r == ErrorHead("recivemsg") + "receive q " + q + " ret -11 msg (nil)") {
      empty++;
    } else {
      words.push_back(r);
    }
  }
  EXPECT_EQ(empty, 1);
  ASSERT_EQ(words.size(), 32u);
  for (unsigned long i = 32, k = 0; i >= 1; i--, k++) {
    EXPECT_EQ(words[k], ErrorHead("recivemsg") + "receive q " + q + " ret 0 msg 0x" + Hex(i));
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
  std::vector<std::string> lines = ErrorLines(CaptureStdout([] { QorMessageQueueTest(); }));
  ASSERT_GE(lines.size(), 3u);
  std::vector<std::string> q1 = Grep(lines, "]q1 ");
  ASSERT_EQ(q1.size(), 1u);
  std::string q = QueueOf(q1[0]);
  ASSERT_FALSE(q.empty()) << q1[0];
  EXPECT_EQ(q1[0], ErrorHead("QorMessageQueueTest") + "q1 " + q);

  // The queue's own create line comes first and its release line last (the
  // destroy runs after both threads were joined).
  EXPECT_EQ(lines[0], ErrorHead("QorMessageQueueCreate") + "create " + q + " name (QTest1)");
  EXPECT_EQ(lines[1], q1[0]);
  ASSERT_EQ(lines.back(), "");  // the final colour reset, alone
  EXPECT_EQ(lines[lines.size() - 2], ErrorHead("QorMessageQueueRelease") + "release " + q + " name (QTest1)");
  EXPECT_EQ(lines.size(), 2u + 32u + 33u + 1u + 1u);
  ExpectQueueCourse(lines, q);
}

// Two exercises at once share nothing: each has its own queue and course.
TEST(QueueExercise, ConcurrentRunsKeepTheirOwnCourse) {
  std::vector<std::string> lines = ErrorLines(CaptureStdout([] {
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
  std::vector<std::string> lines = ErrorLines(CaptureStdout([&] { EXPECT_EQ(sender(q), nullptr); }));
  EXPECT_EQ(Grep(lines, "]sned q " + Ptr(q) + " ret 0 msg ").size(), 32u);
  for (uintptr_t want = 32; want >= 1; want--) {
    uintptr_t word = 0;
    ASSERT_EQ(QorMessageQueueReceiveMsg(q, &word, 0), 0);
    EXPECT_EQ(word, want);
  }
  CaptureStdout([&] { QorMessageQueueDestroy(q); });
}

// ---------------------------------------------------------------------------
// Asynchronous file exercise

constexpr size_t kBlock = 1024;
constexpr int kPasses = 1000;

std::string Pattern() {
  std::string block(kBlock, '\0');
  for (size_t i = 0; i < kBlock; i++) block[i] = static_cast<char>('a' + i % 26);
  std::string all;
  all.reserve(kBlock * kPasses);
  for (int i = 0; i < kPasses; i++) all += block;
  return all;
}

// The "BaseTime" lines of one run: each checked against the exact text with
// result `ret`; their durations in order.
std::vector<unsigned long long> PassDurations(const std::vector<std::string> &lines, int ret) {
  static const std::regex pass("^\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\[QorAsyncFileTest\\]\\[NNNN\\]"
                               "BaseTime: ([0-9]+) ret (-?[0-9]+) index 1024$");
  std::vector<unsigned long long> ms;
  for (const std::string &l : Grep(lines, "BaseTime: ")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, pass)) << l;
    if (m.empty()) continue;
    EXPECT_EQ(std::stoi(m[2]), ret) << l;
    ms.push_back(std::stoull(m[1]));
  }
  return ms;
}

// Runs each test in a fresh temporary directory, the current one restored
// afterwards ("./b.txt" is written to the current directory).
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof(saved_)), nullptr);
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_), 0);
    qortest::MakeRemovable(dir_.path());  // a test may have taken its rights away
  }
  char saved_[4096];
  qortest::TempDir dir_;
};

using AsyncFileExercise = InTempDir;

// 1000 blocks of the alphabet pattern end up in "./b.txt", one line per
// pass with the write's full result; the 500th pass includes the 100 ms
// pause.  A second call truncates whatever the file held first.
TEST_F(AsyncFileExercise, WritesTheBlockThousandTimesAndTimesEachPass) {
  const std::string want = Pattern();
  for (int call = 1; call <= 2; call++) {
    SCOPED_TRACE("call " + std::to_string(call));
    std::vector<std::string> lines = ErrorLines(CaptureStdout([] { QorAsyncFileTest(); }));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Open Async File (./b.txt)!");
    std::vector<unsigned long long> ms = PassDurations(lines, 1024);
    ASSERT_EQ(ms.size(), static_cast<size_t>(kPasses));
    EXPECT_GE(ms[499], 100u) << "the 500th pass sleeps 100 ms";
    EXPECT_EQ(lines.size(), 1u + kPasses + 1u) << "the open line, the passes, the final colour reset";

    std::string got = ReadFile("b.txt");
    ASSERT_EQ(got.size(), kBlock * kPasses);
    EXPECT_TRUE(got == want) << "the file is the block, 1000 times over";
    struct stat st;
    ASSERT_EQ(stat("b.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "a data file, not executable";

    // Grow the file past its size, so the next call must truncate it.
    int fd = open("b.txt", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string extra(3 * kBlock * kPasses / 2, 'X');
    ASSERT_EQ(write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
    close(fd);
  }
}

// From a current directory it may not write, the open fails: the raw
// failure line, then 1000 passes that each report -22, and no file.  Run in
// a child, as an unprivileged user when this test runs as root.
TEST_F(AsyncFileExercise, ReadOnlyDirectoryGivesTheFailureLineAndThousandRefusals) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  constexpr int kNoNobody = 77, kStillWritable = 78;
  const qortest::ChildRun run = qortest::RunInChild([] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return kNoNobody;
    if (access(".", W_OK) == 0) return kStillWritable;
    QorAsyncFileTest();
    return 0;
  });
  if (run.status == kNoNobody) GTEST_SKIP() << "needs root to become user 65534 (nobody), refused here";
  if (run.status == kStillWritable) {
    GTEST_SKIP() << "needs a user that a 0555 directory refuses; it stays writable here (a capability overrides it)";
  }
  ASSERT_EQ(run.status, 0) << "signal " << run.signal;
  const std::string &text = run.out;

  const std::string failed = "FD -1, ./b.txt Write Failed!\n";
  EXPECT_EQ(text.compare(0, failed.size(), failed), 0) << text.substr(0, 80);
  EXPECT_EQ(Count(text, "Write Failed!"), 1);
  std::vector<std::string> lines = ErrorLines(text);
  EXPECT_EQ(PassDurations(lines, -22).size(), static_cast<size_t>(kPasses));
  struct stat st;
  EXPECT_NE(stat("b.txt", &st), 0) << "no file is written";
}

// A link at "./b.txt" is followed when root or the running user owns it
// (placed there on purpose) and refused when another user does (planted):
// then the open fails, every pass reports -22 and the target keeps its
// content.  In a child running as an unprivileged user when the test runs
// as root, so that every owner can be tried; otherwise only the user's own.
TEST_F(AsyncFileExercise, LinkAtBTxtIsFollowedOnlyWhenRootOrTheUserOwnsIt) {
  const bool root = geteuid() == 0;
  const uid_t user = root ? 65534 : geteuid();
  struct Case {
    const char *what;
    uid_t owner;
    bool followed;
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string want = Pattern();
  int i = 0;
  for (const Case &c : {Case{"owned by root", 0, true}, Case{"owned by the user", user, true},
                        Case{"owned by another user", user - 1, false}}) {
    SCOPED_TRACE(c.what);
    const std::string target = dir_.File("target" + std::to_string(i++));
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "precious", 8), 8);
    fchmod(fd, 0666);
    close(fd);
    unlink("b.txt");
    ASSERT_EQ(symlink(target.c_str(), "b.txt"), 0);
    if (c.owner != geteuid() && (!root || lchown("b.txt", c.owner, c.owner) != 0)) {
      printf("skipped the link %s: needs root to give a link another owner\n", c.what);
      unlink(target.c_str());
      continue;
    }
    const qortest::ChildRun run = qortest::RunInChild([&] {
      if (root && (setgid(user) != 0 || setuid(user) != 0)) return 90;
      QorAsyncFileTest();
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = ErrorLines(run.out);
    ASSERT_FALSE(lines.empty());
    if (c.followed) {
      EXPECT_EQ(lines[0], "Open Async File (./b.txt)!");
      EXPECT_EQ(PassDurations(lines, 1024).size(), static_cast<size_t>(kPasses));
      EXPECT_TRUE(ReadFile(target) == want) << "the target holds the block, 1000 times over";
    } else {
      EXPECT_EQ(lines[0], "FD -1, ./b.txt Write Failed!");
      EXPECT_EQ(PassDurations(lines, -22).size(), static_cast<size_t>(kPasses));
      EXPECT_EQ(ReadFile(target), "precious");
    }
    struct stat st;
    ASSERT_EQ(lstat("b.txt", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left alone";
    unlink(target.c_str());
  }
}

}  // namespace
