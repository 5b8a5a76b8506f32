// SPDX-License-Identifier: MIT
// The diagnostic line printer: layout, masks and the cut of ERROR lines;
// the formatting it shares with asynchronous logs (one table run against
// both); the application's handler and printed levels; the version.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "qor/asynclog.h"
#include "qor/log.hpp"
#include "qor/msgqueue.h"
#include "qor/version.h"
#include "support/capture.h"
#include "support/defaultlog.h"

using qortest::CaptureStdout;
using qortest::MaskTime;

namespace {
std::string MaskSourceLinesOf(const std::function<void()> &fn) { return qortest::MaskSourceLines(CaptureStdout(fn)); }
}  // namespace

namespace {

int EmitFromLine40() {
#line 40
  return QOR_LOG_ERROR("hello %d\n", 7);
}

// A function whose name is exactly 15 characters.
int fifteen_chars15() { return QOR_LOG_ERROR("x\n"); }
int a_function_name_longer_than_15() { return QOR_LOG_ERROR("y\n"); }

}  // namespace

TEST(Log, ErrorLineLayoutIsExact) {
  int rc = 0;
  std::string out = CaptureStdout([&] { rc = EmitFromLine40(); });
  EXPECT_EQ(MaskTime(out), "[QOR][time:S:MMM]\033[0;31m[ERROR][ EmitFromLine40][0040]hello 7\n\033[0m");
  EXPECT_EQ(rc, static_cast<int>(out.size()));
  // The stamp is seconds and three-digit milliseconds.
  EXPECT_TRUE(out.rfind("[QOR][time:", 0) == 0);
  size_t close = out.find(']', 5);
  std::string stamp = out.substr(11, close - 11);
  ASSERT_NE(stamp.find(':'), std::string::npos);
  EXPECT_EQ(stamp.size() - stamp.find(':') - 1, 3u) << stamp;
}

TEST(Log, FunctionNamePaddingAndNoCut) {
  std::string a = MaskTime(CaptureStdout([] { fifteen_chars15(); }));
  EXPECT_NE(a.find("[ERROR][fifteen_chars15]["), std::string::npos) << a;
  std::string b = MaskTime(CaptureStdout([] { a_function_name_longer_than_15(); }));
  EXPECT_NE(b.find("[ERROR][a_function_name_longer_than_15]["), std::string::npos) << b;
}

TEST(Log, SuppressedLevelsPrintNothingAndReturnZero) {
  int w = -1, n = -1, i = -1;
  std::string out = CaptureStdout([&] {
    w = QOR_LOG_WARN("w\n");
    n = QOR_LOG_NOTICE("n\n");
    i = QOR_LOG_INFO("i\n");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(w, 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(i, 0);
  // Only bit 31 is tested.
  EXPECT_EQ(CaptureStdout([] { qor::Log(0x7FFFFFFFu, "QOR", "z"); }), "");
  EXPECT_NE(CaptureStdout([] { qor::Log(0x80000001u, "QOR", "z"); }), "");
}

TEST(Log, EmptyTextLineHoldsOnlyThePrefix) {
  std::string out = MaskTime(CaptureStdout([] { QOR_LOG_ERROR("\n"); }));
  EXPECT_EQ(out.find("[QOR][time:S:MMM]\033[0;31m[ERROR]["), 0u);
  EXPECT_EQ(out.substr(out.size() - 6), "]\n\033[0m");
}

TEST(Log, LongErrorLinesLoseTheColourReset) {
  std::string big(5000, 'q');
  // With a tag the message part is cut, so the colour reset is lost.
  std::string tagged = CaptureStdout([&] { QOR_LOG_ERROR("%s\n", big.c_str()); });
  std::string tail = tagged.substr(tagged.find("\033[0;31m"));
  EXPECT_EQ(tail.size(), 4094u);
  EXPECT_EQ(tagged.find("\033[0m"), std::string::npos);
}

TEST(Log, LevelledLinesEqualTheOneFormatPrinter) {
  // A levelled line, built from its parts, is the bytes that one printf of
  // the combined format gives: also when the message is cut, or holds a NUL.
  const std::string big(5000, 'c');
  struct Case {
    const char *what;
    std::function<int()> levelled, combined;
  } cases[] = {
      {"plain", [] { return QOR_LOG_ERROR("v %d\n", 1); },
       [] { return qor::Log(qor::kLogError, "QOR", "\033[0;31m[ERROR][%15s][%04d]v %d\n\033[0m", "operator()", 7, 1); }},
      {"nul inside", [] { return QOR_LOG_ERROR("a%cb\n", 0); },
       [] { return qor::Log(qor::kLogError, "QOR", "\033[0;31m[ERROR][%15s][%04d]a%cb\n\033[0m", "operator()", 7, 0); }},
      {"cut", [&big] { return QOR_LOG_ERROR("%s\n", big.c_str()); },
       [&big] {
         return qor::Log(qor::kLogError, "QOR", "\033[0;31m[ERROR][%15s][%04d]%s\n\033[0m", "operator()", 7, big.c_str());
       }},
  };
  for (const Case &c : cases) {
    int r1 = 0, r2 = 0;
    std::string a = qortest::MaskSourceLines(CaptureStdout([&] { r1 = c.levelled(); }));
    std::string b = qortest::MaskSourceLines(CaptureStdout([&] { r2 = c.combined(); }));
    EXPECT_EQ(a, b) << c.what;
    EXPECT_EQ(r1, r2) << c.what;
  }
}

// ---- formatting shared with asynchronous logs -----------------------------

namespace {

// The two sinks of formatted lines: the diagnostic printer (qor::Log with
// a printed mask, on standard output) and an asynchronous log (its file).
enum class Sink { kPrinter, kAsyncLog };

struct Emitter {
  Sink sink;
  QorAsyncFile *log;
  const char *tag;
};

// One call with the same literal format and arguments on either sink, so
// that the compiler checks every format.
#define EMIT(e, ...)                                                                      \
  ((e).sink == Sink::kPrinter ? qor::Log(qor::kLogError, (e).tag, __VA_ARGS__) \
                              : QorAsyncLog((e).log, 1, 0, (e).tag, __VA_ARGS__))

struct FormatCase {
  const char *what;
  const char *tag;
  std::function<int(const Emitter &)> emit;
  std::string expect;  // the bytes written, time stamps masked
};

const std::string kBig(5000, 'm');

const FormatCase kFormatCases[] = {
    {"bare text", nullptr, [](const Emitter &e) { return EMIT(e, "a%cb", 'X'); }, "aXb"},
    {"bare number", nullptr, [](const Emitter &e) { return EMIT(e, "abc%d", 7); }, "abc7"},
    {"empty message writes nothing", nullptr, [](const Emitter &e) { return EMIT(e, "%s", ""); }, ""},
    {"no newline", nullptr, [](const Emitter &e) { return EMIT(e, "|no newline|"); }, "|no newline|"},
    {"a NUL ends the message", nullptr, [](const Emitter &e) { return EMIT(e, "<%c>", 0); }, "<"},
    {"formats left to the C library", nullptr, [](const Emitter &e) { return EMIT(e, "%.1f%%", 2.25); }, "2.2%"},
    {"bare cut at 4094", nullptr, [](const Emitter &e) { return EMIT(e, "%s", kBig.c_str()); }, kBig.substr(0, 4094)},
    {"tagged", "T", [](const Emitter &e) { return EMIT(e, "x\n"); }, "[T][time:S:MMM]x\n"},
    {"tagged with arguments", "APP", [](const Emitter &e) { return EMIT(e, "started %d %s\n", 42, "ok"); },
     "[APP][time:S:MMM]started 42 ok\n"},
};

class LogFormat : public ::testing::TestWithParam<Sink> {};

}  // namespace

// Each case writes the same bytes through either sink, with the result the
// count of bytes written; a frame's stamp is the monotonic clock's
// milliseconds at the call.  An asynchronous log prints nothing meanwhile.
TEST_P(LogFormat, BothSinksWriteTheSameBytes) {
  for (const FormatCase &c : kFormatCases) {
    SCOPED_TRACE(c.what);
    qortest::TempDir dir;
    const std::string path = dir.File("format.log");
    Emitter e = {GetParam(), nullptr, c.tag};
    if (e.sink == Sink::kAsyncLog) {
      CaptureStdout([&] { e.log = QorAsyncLogCreate(path.c_str()); });
      ASSERT_NE(e.log, nullptr);
    }
    int rc = -1;
    const unsigned long long before = qortest::MonotonicMs();
    std::string raw = CaptureStdout([&] { rc = c.emit(e); });
    const unsigned long long after = qortest::MonotonicMs();
    if (e.sink == Sink::kAsyncLog) {
      EXPECT_EQ(raw, "") << "success prints nothing";
      EXPECT_EQ(QorAsyncLogDestroy(e.log), 0);
      raw = qortest::ReadFile(path);
    }
    EXPECT_EQ(MaskTime(raw), c.expect);
    EXPECT_EQ(rc, static_cast<int>(raw.size())) << "the result is the bytes the line added";
    std::smatch m;
    if (c.tag != nullptr) {
      ASSERT_TRUE(std::regex_search(raw, m, std::regex("\\[time:([0-9]+):([0-9]{3})\\]"))) << raw;
      const unsigned long long ms = std::stoull(m[1]) * 1000 + std::stoull(m[2]);
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, LogFormat, ::testing::Values(Sink::kPrinter, Sink::kAsyncLog),
                         [](const ::testing::TestParamInfo<Sink> &i) {
                           return std::string(i.param == Sink::kPrinter ? "Printer" : "AsyncLog");
                         });

// ---- the application's handler and levels --------------------------------

namespace {

// A run that prints every kind of line: ERROR, raw, a suppressed WARN, and
// the ERROR lines of another module (a queue's create and release).
void MixedRun() {
  EmitFromLine40();
  QOR_LOG_RAW("raw %s", "text");
  QOR_LOG_WARN("never\n");
  QorMessageQueue *q = QorMessageQueueCreate("mixed", 0);
  QorMessageQueueDestroy(q);
  QOR_LOG_ERROR("%s\n", std::string(5000, 'L').c_str());  // cut at 4094
}

struct Seen {
  std::string text;
  std::vector<QorLogRecord> records;  // strings not kept past the call
  std::string message40;
};

void Collect(const QorLogRecord *r, void *ctx) {
  Seen *s = static_cast<Seen *>(ctx);
  EXPECT_EQ(r->length, strlen(r->text));
  s->text.append(r->text, r->length);
  s->records.push_back(*r);
  if (r->line == 40) s->message40 = r->message;
}

}  // namespace

TEST(LogHandler, SeesEveryLineOfAMixedRunAndNothingReachesStdout) {
  std::string printed = CaptureStdout(MixedRun);
  Seen seen;
  std::string out = CaptureStdout([&] {
    QorLogSetHandler(Collect, &seen);
    MixedRun();
    QorLogSetHandler(nullptr, nullptr);
  });
  EXPECT_EQ(out, "");
  // The same lines (the queue's address aside), byte for byte.
  std::regex ptr("0x[0-9a-f]+");
  EXPECT_EQ(std::regex_replace(qortest::MaskSourceLines(seen.text), ptr, "P"),
            std::regex_replace(qortest::MaskSourceLines(printed), ptr, "P"));
  ASSERT_GE(seen.records.size(), 4u);
  EXPECT_EQ(seen.records[0].level, QOR_LOG_LEVEL_ERROR);
  EXPECT_STREQ(seen.records[0].function, "EmitFromLine40");
  EXPECT_EQ(seen.records[0].line, 40);
  EXPECT_EQ(seen.message40, "hello 7\n");
  EXPECT_EQ(seen.records[1].level, QOR_LOG_LEVEL_RAW);
  EXPECT_EQ(seen.records[1].function, nullptr);
  EXPECT_EQ(seen.records[1].line, 0);
  // A null handler restores standard output, byte for byte.
  EXPECT_EQ(MaskTime(CaptureStdout([] { EmitFromLine40(); })),
            "[QOR][time:S:MMM]\033[0;31m[ERROR][ EmitFromLine40][0040]hello 7\n\033[0m");
}

TEST(LogHandler, LevelsChooseWhatPrints) {
  EXPECT_EQ(QorLogGetLevels(), QOR_LOG_LEVELS_DEFAULT);
  EXPECT_EQ(QorLogSetLevels(0x20u), -EINVAL);
  EXPECT_EQ(QorLogGetLevels(), QOR_LOG_LEVELS_DEFAULT);
  ASSERT_EQ(QorLogSetLevels(QOR_LOG_LEVELS_ALL), static_cast<int32_t>(QOR_LOG_LEVELS_DEFAULT));
  std::string all = MaskSourceLinesOf([] {
    QOR_LOG_WARN("w\n");
    QOR_LOG_NOTICE("n\n");
    QOR_LOG_INFO("i\n");
  });
  EXPECT_EQ(all,
            "[QOR][time:S:MMM]\033[1;33m[WARN][     operator()][NNNN]w\n\033[0m"
            "[QOR][time:S:MMM]\033[0;34m[NOTICE][     operator()][NNNN]n\n\033[0m"
            "[QOR][time:S:MMM][INFO][     operator()][NNNN]i\n");
  // Raw lines and ERROR are levels apart: each is kept or dropped alone,
  // on standard output and for a handler alike.
  const struct Case {
    uint32_t levels;
    const char *printed;  // of QOR_LOG_RAW("r") then QOR_LOG_ERROR("e\n")
    std::vector<QorLogLevel> handed;
  } cases[] = {
      {QOR_LOG_LEVEL_BIT(QOR_LOG_LEVEL_RAW), "r", {QOR_LOG_LEVEL_RAW}},
      {QOR_LOG_LEVEL_BIT(QOR_LOG_LEVEL_ERROR), "[QOR][time:S:MMM]\033[0;31m[ERROR][     operator()][NNNN]e\n\033[0m",
       {QOR_LOG_LEVEL_ERROR}},
      {QOR_LOG_LEVEL_BIT(QOR_LOG_LEVEL_WARN), "", {}},
  };
  for (const Case &c : cases) {
    QorLogSetLevels(c.levels);
    EXPECT_EQ(MaskSourceLinesOf([] { QOR_LOG_RAW("r"), QOR_LOG_ERROR("e\n"); }), c.printed) << c.levels;
    std::vector<QorLogLevel> handed;
    QorLogSetHandler([](const QorLogRecord *r, void *ctx) { static_cast<std::vector<QorLogLevel> *>(ctx)->push_back(r->level); },
                     &handed);
    QOR_LOG_RAW("r");
    QOR_LOG_ERROR("e\n");
    QorLogSetHandler(nullptr, nullptr);
    EXPECT_EQ(handed, c.handed) << c.levels;
  }
  QorLogSetLevels(QOR_LOG_LEVEL_BIT(QOR_LOG_LEVEL_WARN));
  int rc = -1;
  EXPECT_EQ(CaptureStdout([&] { rc = QOR_LOG_RAW("r") + QOR_LOG_ERROR("e\n"); }), "");
  EXPECT_EQ(rc, 0);
  QorLogSetLevels(QOR_LOG_LEVELS_DEFAULT);
}

TEST(LogHandler, SwapsWhileEightThreadsPrint) {
  struct Counter {
    std::atomic<int> inside{0};
    std::atomic<long> lines{0};
  };
  Counter a, b;
  auto count = [](const QorLogRecord *, void *ctx) {
    Counter *c = static_cast<Counter *>(ctx);
    c->inside++;
    c->lines++;
    c->inside--;
  };
  constexpr int kThreads = 8, kLines = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::atomic<long> sent{0};
  std::string out;
  {
    qortest::StdoutCapture cap;
    std::thread swapper([&] {
      for (int i = 0; !done.load(); i++, swaps++) {
        Counter *next = i % 3 == 0 ? &a : i % 3 == 1 ? &b : nullptr;
        Counter *prev = i % 3 == 0 ? nullptr : i % 3 == 1 ? &a : &b;
        QorLogSetHandler(next != nullptr ? +count : nullptr, next);
        // The handler just replaced has left and will not be entered again.
        if (prev != nullptr) {
          EXPECT_EQ(prev->inside.load(), 0);
        }
      }
      QorLogSetHandler(nullptr, nullptr);
    });
    std::vector<std::thread> ts;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&] {
        while (swaps.load() < 3) std::this_thread::yield();  // the swaps have begun
        // At least kLines each, and on until a handler has had some: on a
        // loaded machine the swapper may sleep through a short burst.
        for (int i = 0; i < kLines || (a.lines + b.lines == 0 && std::chrono::steady_clock::now() < giveUp); i++) {
          QOR_LOG_ERROR("line %d\n", i);
          sent++;
        }
      });
    for (auto &t : ts) t.join();
    done = true;
    swapper.join();
    out = cap.Stop();
  }
  long printed = qortest::Count(out, "[ERROR]");
  EXPECT_GE(sent.load(), static_cast<long>(kThreads) * kLines);
  EXPECT_EQ(a.lines + b.lines + printed, sent.load());
  EXPECT_GT(a.lines + b.lines, 0);
  // Lines that went to standard output stayed whole.
  EXPECT_EQ(qortest::Count(out, "\n\033[0m"), printed);
}

TEST(LogHandler, CxxFaceTakesACallableForItsLifetime) {
  std::vector<std::string> lines;
  std::string out = CaptureStdout([&] {
    qor::LogHandler route([&lines](const QorLogRecord &r) { lines.emplace_back(r.message); });
    ASSERT_TRUE(static_cast<bool>(route));
    EmitFromLine40();
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(lines, std::vector<std::string>{"hello 7\n"});
  EXPECT_NE(CaptureStdout([] { EmitFromLine40(); }), "");
}

TEST(LogHandler, TestSupportCapturesTheLibraryLines) {
  qortest::LogCapture cap;
  EmitFromLine40();
  EXPECT_EQ(MaskTime(cap.Stop()), "[QOR][time:S:MMM]\033[0;31m[ERROR][ EmitFromLine40][0040]hello 7\n\033[0m");
}

TEST(Version, RunTimeMatchesTheHeaders) {
  EXPECT_EQ(QorVersion(), static_cast<uint32_t>(QOR_VERSION));
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d", QOR_VERSION_MAJOR, QOR_VERSION_MINOR, QOR_VERSION_PATCH);
  EXPECT_STREQ(text, QOR_VERSION_STRING);
  EXPECT_GT(QOR_VERSION, QOR_VERSION_NUMBER(1, 0, 99));
}

TEST(LogHandler, RestoreReturnsWhileThreadsKeepPrintingThroughASlowHandler) {
  // A handler that takes its time (a syslog or network sink) and threads
  // that print without a pause: at every moment one of them is inside.
  auto slow = [](const QorLogRecord *, void *) { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<bool> restored{false};
  {
    qortest::StdoutCapture cap;
    QorLogSetHandler(slow, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&] {
        while (!stop.load()) QOR_LOG_ERROR("busy\n");
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread restorer([&] {
      QorLogSetHandler(nullptr, nullptr);
      restored = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!restored.load() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(restored.load()) << "QorLogSetHandler waited more than 10 s for the printing threads";
    stop = true;
    for (auto &t : ts) t.join();
    restorer.join();
    cap.Stop();
  }
}

TEST(LogHandler, ALinePrintedInsideTheHandlerPassesAWaitingSwitch) {
  // The handler prints a line of its own (a nested delivery) while another
  // thread is already waiting to replace it: that line must not wait for
  // the switch, which waits for this handler to return.
  struct Ctx {
    std::atomic<bool> entered{false};
    std::atomic<int> depth{0};
    std::atomic<int> nested{0};
  } ctx;
  auto h = [](const QorLogRecord *, void *c) {
    Ctx *x = static_cast<Ctx *>(c);
    if (x->depth.fetch_add(1) == 0) {
      x->entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the switch is waiting by now
      QOR_LOG_RAW("nested");
    } else {
      x->nested++;
    }
    x->depth--;
  };
  std::string out = CaptureStdout([&] {
    QorLogSetHandler(h, &ctx);
    std::thread printer([] { QOR_LOG_ERROR("outer\n"); });
    while (!ctx.entered.load()) std::this_thread::yield();
    QorLogSetHandler(nullptr, nullptr);  // returns once the printer's line is done
    printer.join();
  });
  EXPECT_EQ(ctx.nested.load(), 1);
  EXPECT_EQ(out, "");
}

TEST(LogHandler, AChildForkedWhileASwitchWaitsStillPrints) {
  // One thread is inside the handler, another waits to replace it, and the
  // process forks (a daemon going to the background): neither thread is in
  // the child, whose lines still go through the handler it inherited.  An
  // alarm ends a child that waits.
  static std::atomic<bool> entered{false};
  auto h = [](const QorLogRecord *r, void *) {
    if (strcmp(r->message, "slow\n") != 0) return;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  qortest::ChildRun child;
  std::string out = CaptureStdout([&] {
    QorLogSetHandler(h, nullptr);
    std::thread printer([] { QOR_LOG_ERROR("slow\n"); });
    while (!entered.load()) std::this_thread::yield();
    std::thread switcher([] { QorLogSetHandler(nullptr, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the switch is waiting by now
    child = qortest::RunInChild([] {
      alarm(5);
      if (QOR_LOG_ERROR("child\n") <= 0) return 1;
      // The parent's switch held the switch gate at the fork: the child's
      // own switch must find it free.
      QorLogSetHandler(nullptr, nullptr);
      return QOR_LOG_ERROR("stdout\n") > 0 ? 0 : 1;
    });
    printer.join();
    switcher.join();
  });
  EXPECT_EQ(child.signal, 0) << "SIGALRM (14): the child's line or switch waited for a switch of its parent";
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out.find("child\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("stdout\n"), std::string::npos) << child.out;
  EXPECT_EQ(out, "");
}

// A thread of the parent is inside the handler when the process forks: the
// child's own switch (back to standard output here) must not wait for that
// thread, which does not exist in the child.
TEST(LogHandler, AChildForkedWhileAHandlerRunsSwitchesItsOwn) {
  static std::atomic<bool> entered{false};
  auto h = [](const QorLogRecord *r, void *) {
    if (strcmp(r->message, "slow\n") != 0) return;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  qortest::ChildRun child;
  std::string out = CaptureStdout([&] {
    QorLogSetHandler(h, nullptr);
    std::thread printer([] { QOR_LOG_ERROR("slow\n"); });
    while (!entered.load()) std::this_thread::yield();
    child = qortest::RunInChild([] {
      alarm(5);
      QorLogSetHandler(nullptr, nullptr);
      return QOR_LOG_ERROR("child\n") > 0 ? 0 : 1;
    });
    printer.join();
    QorLogSetHandler(nullptr, nullptr);
  });
  EXPECT_EQ(child.signal, 0) << "SIGALRM (14): the child's switch waited for a handler call of its parent";
  EXPECT_EQ(child.status, 0);
  EXPECT_NE(child.out.find("child\n"), std::string::npos) << child.out;
  EXPECT_EQ(out, "");
}

#ifdef QOR_FAULT_INJECTION
// A switch of another thread holds the handler lock, half done, when the
// process forks: the child completes it (its lines go to the new handler,
// with the new context) instead of waiting for a writer it does not have.
namespace torn {
std::atomic<bool> inside{false};
std::atomic<int> oldCalls{0};
struct Ctx {
  int calls = 0;
};
void Old(const QorLogRecord *, void *) { oldCalls++; }
void New(const QorLogRecord *, void *c) { static_cast<Ctx *>(c)->calls++; }
void Pause() {
  inside = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
}  // namespace torn

TEST(LogHandler, AChildForkedInsideASwitchCompletesIt) {
  static torn::Ctx ctx;
  qortest::ChildRun child;
  std::string out = CaptureStdout([&] {
    QorLogSetHandler(torn::Old, nullptr);
    qor::LogHookInsideSwitch(torn::Pause);
    std::thread switcher([] { QorLogSetHandler(torn::New, &ctx); });
    while (!torn::inside.load()) std::this_thread::yield();
    qor::LogHookInsideSwitch(nullptr);
    child = qortest::RunInChild([] {
      alarm(5);
      QOR_LOG_ERROR("child\n");
      if (ctx.calls != 1 || torn::oldCalls.load() != 0) return 1;
      QorLogSetHandler(torn::New, &ctx);  // the gate the parent's switch held is free
      QOR_LOG_ERROR("child\n");
      return ctx.calls == 2 ? 0 : 1;
    });
    switcher.join();
    QorLogSetHandler(nullptr, nullptr);
  });
  EXPECT_EQ(child.signal, 0) << "SIGALRM (14): the child's line waited for a switch of its parent";
  EXPECT_EQ(child.status, 0) << "the child's line did not reach the new handler with its context";
  EXPECT_EQ(out, "");
}
#endif

// The handler itself forks (a helper started from it): the child returns
// from the handler, switches and prints like any process.
TEST(LogHandler, AChildForkedFromTheHandlerGoesOnAfterIt) {
  static pid_t parent = getpid();
  static std::atomic<pid_t> forked{-1};
  static std::atomic<int> counted{0};
  auto h = [](const QorLogRecord *r, void *) {
    if (strcmp(r->message, "fork\n") == 0) forked = fork();
  };
  std::string out = CaptureStdout([&] {
    QorLogSetHandler(h, nullptr);
    std::thread printer([] {
      QOR_LOG_ERROR("fork\n");
      if (getpid() == parent) return;
      alarm(5);
      QOR_LOG_ERROR("handled\n");  // through the handler, which forks no more
      QorLogSetHandler([](const QorLogRecord *, void *) { counted++; }, nullptr);
      QOR_LOG_ERROR("counted\n");
      _exit(counted.load() == 1 ? 0 : 1);
    });
    printer.join();
    QorLogSetHandler(nullptr, nullptr);
  });
  ASSERT_GT(forked.load(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(forked.load(), &status, 0), forked.load());
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(out, "");
}

// The handler's own thread switches the handler: a handler that ends the
// process with exit(), whose exit cleanup (an atexit function, a static
// qor::LogHandler's destructor) then restores standard output on that
// thread, or a handler that installs its successor.  The switch must not
// wait for the handler call it is made from.  Each case runs in a child,
// which exits with 7 when it got through and which an alarm ends if not.
namespace inside {
std::atomic<bool> entered{false};
std::atomic<int> seconds{0};
void Exit7(const QorLogRecord *, void *) { exit(7); }
void Restore() { QorLogSetHandler(nullptr, nullptr); }
void Second(const QorLogRecord *, void *) { seconds++; }
void First(const QorLogRecord *, void *) {
  entered = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a switch of another thread waits by now
  QorLogSetHandler(Second, nullptr);
}
}  // namespace inside

TEST(LogHandler, ASwitchMadeInsideTheHandlerDoesNotWaitForIt) {
  const struct Case {
    const char *what;
    int (*body)();
  } cases[] = {
      {"exit() in the handler, an atexit function restores standard output",
       [] {
         atexit(inside::Restore);
         QorLogSetHandler(inside::Exit7, nullptr);
         QOR_LOG_ERROR("ends the process\n");
         return 1;
       }},
      {"exit() in the callable of a static qor::LogHandler",
       [] {
         static qor::LogHandler route([](const QorLogRecord &) { exit(7); });
         QOR_LOG_ERROR("ends the process\n");
         return 1;
       }},
      {"the handler installs its successor",
       [] {
         QorLogSetHandler(inside::First, nullptr);
         QOR_LOG_ERROR("first\n");
         QOR_LOG_ERROR("second\n");
         return inside::seconds.load() == 1 ? 7 : 1;
       }},
      {"the handler installs its successor while another thread's switch waits",
       [] {
         QorLogSetHandler(inside::First, nullptr);
         std::thread printer([] { QOR_LOG_ERROR("first\n"); });
         while (!inside::entered.load()) std::this_thread::yield();
         std::thread switcher([] { QorLogSetHandler(inside::Second, nullptr); });
         printer.join();
         switcher.join();
         QOR_LOG_ERROR("second\n");
         return inside::seconds.load() == 1 ? 7 : 1;
       }},
  };
  for (const Case &c : cases) {
    qortest::ChildRun child = qortest::RunInChild([&c] {
      alarm(10);
      return c.body();
    });
    EXPECT_EQ(child.signal, 0) << c.what << ": the switch waited for the handler it was made from";
    EXPECT_EQ(child.status, 7) << c.what;
  }
}

// A handler that writes every line into an asynchronous log of its own,
// from several printing threads while the handler is switched between two
// such writers: every line arrives once, whole, in the log's file.
namespace ownlog {
QorAsyncFile *gLog = nullptr;
void IntoA(const QorLogRecord *r, void *) { QorAsyncLog(gLog, 1, 0, "A", "%s", r->message); }
void IntoB(const QorLogRecord *r, void *) { QorAsyncLog(gLog, 1, 0, "B", "%s", r->message); }
}  // namespace ownlog

TEST(LogHandler, WritesIntoALogOfItsOwnFromManyThreadsAcrossSwitches) {
  qortest::TempDir dir;
  const std::string path = dir.File("own.log");
  std::string out = CaptureStdout([&] { ownlog::gLog = QorAsyncLogCreate(path.c_str()); });
  ASSERT_NE(ownlog::gLog, nullptr) << out;
  constexpr int kThreads = 4, kLines = 400;
  std::atomic<int> running{kThreads};
  out = CaptureStdout([&] {
    QorLogSetHandler(ownlog::IntoA, nullptr);
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; t++) {
      printers.emplace_back([t, &running] {
        for (int i = 0; i < kLines; i++) {
          QOR_LOG_ERROR("t%d n%d\n", t, i);
          // The library's own lines, raised while the handler writes.
          if (i % 50 == 0) QorMessageQueueDestroy(QorMessageQueueCreate("own", 0));
        }
        running--;
      });
    }
    for (bool a = false; running.load() != 0; a = !a) QorLogSetHandler(a ? ownlog::IntoA : ownlog::IntoB, nullptr);
    for (std::thread &p : printers) p.join();
    QorLogSetHandler(nullptr, nullptr);
  });
  EXPECT_EQ(out, "");
  QorAsyncLogDestroy(ownlog::gLog);  // drains the file
  ownlog::gLog = nullptr;
  const std::string text = qortest::ReadFile(path);
  std::regex whole("^\\[(A|B)\\]\\[time:[0-9]+:[0-9]{3}\\](t[0-9] n[0-9]+|(create|release) 0x[0-9a-f]+ name \\(own\\))$");
  std::vector<int> seen(kThreads * kLines, 0);
  int library = 0, lines = 0;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    lines++;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << "a line cut or mixed: " << line;
    int t = 0, i = 0;
    if (sscanf(m[2].str().c_str(), "t%d n%d", &t, &i) == 2) {
      seen[t * kLines + i]++;
    } else {
      library++;
    }
  }
  EXPECT_EQ(at, text.size()) << "a partial last line";
  for (int k = 0; k < kThreads * kLines; k++) EXPECT_EQ(seen[k], 1) << "line t" << k / kLines << " n" << k % kLines;
  EXPECT_EQ(library, kThreads * (kLines / 50) * 2);
}
