// SPDX-License-Identifier: MIT
// Managed threads and one-shot runners, through the public API.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor/object.h"
#include "qor/thread.h"
#include "qor/time.h"
#include "support/build.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/procstat.h"
#include "support/signals.h"

using qortest::CaptureStdout;
using qortest::Count;
using qortest::MaskTime;
using qortest::StdoutCapture;
using qortest::ThreadCount;
using qortest::WaitFor;

namespace {

constexpr int kWaitMs = 20000;  // generous: qemu on a loaded machine

// What the callbacks saw and what they are told to return.
struct Probe {
  std::atomic<int> inits{0}, loops{0}, exits{0};
  int initResult = 0, loopResult = 0, exitResult = 0, errorResult = 0;
  std::atomic<int> loopSleepUs{0};
  std::atomic<int> runningSeen[3] = {{-1}, {-1}, {-1}};  // QorThreadIsRunning from the first loop calls
  std::mutex mu;
  std::vector<std::pair<int, int>> errors;  // (code, value)
  char threadName[16] = {};
  std::vector<std::pair<int, int>> Errors() {
    std::lock_guard<std::mutex> l(mu);
    return errors;
  }
};

int ProbeInit(QorThread *, void *c) {
  Probe *p = static_cast<Probe *>(c);
  p->inits++;
  return p->initResult;
}
int ProbeLoop(QorThread *self, void *c) {
  Probe *p = static_cast<Probe *>(c);
  // Before the count moves on, so that a test that waits for the count
  // reads what these calls saw.
  if (p->loops.load() < 3) p->runningSeen[p->loops.load()] = QorThreadIsRunning(self);
  p->loops++;
  pthread_getname_np(pthread_self(), p->threadName, sizeof(p->threadName));
  if (p->loopSleepUs.load() > 0) usleep(static_cast<useconds_t>(p->loopSleepUs.load()));
  return p->loopResult;
}
int ProbeExit(QorThread *, void *c) {
  Probe *p = static_cast<Probe *>(c);
  p->exits++;
  return p->exitResult;
}
int ProbeError(QorThread *, void *c, int code, int value) {
  Probe *p = static_cast<Probe *>(c);
  std::lock_guard<std::mutex> l(p->mu);
  p->errors.emplace_back(code, value);
  return p->errorResult;
}

QorThread *NewProbeThread(Probe *p, uint32_t flags, bool withError = true, const char *name = "probe") {
  return QorThreadCreate(name, flags, p, nullptr, nullptr, ProbeInit, ProbeLoop, ProbeExit,
                         withError ? ProbeError : nullptr);
}

// A handle is known while QorThreadGetName prints its line: an unknown handle
// prints nothing.  (No test creates threads while it polls this, so a
// released address is not reused meanwhile.)
bool Known(QorThread *t) {
  char buf[12];
  return !CaptureStdout([&] { QorThreadGetName(t, buf, sizeof(buf)); }).empty();
}

bool WaitIdle(QorThread *t) {
  return WaitFor([&] { return QorThreadIsStop(t) == 1; }, kWaitMs);
}

// A run that ended by itself (rather than being joined by a stop) may still
// be dropping its reference: the destroy then leaves the release to it.
void DestroyAfterItsRun(QorThread *t) {
  const int d = QorThreadDestroy(t);
  EXPECT_TRUE(d == 1 || d == 0) << d;
  EXPECT_TRUE(WaitFor([&] { return !Known(t); }, kWaitMs));
}

// Counts release callbacks of context objects.
std::atomic<int> gReleased{0};
void CountRelease(void *) { gReleased++; }

// A gate a loop callback can be held at.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
  std::atomic<int> calls{0};
};
int GateLoop(QorThread *, void *c) {
  Gate *g = static_cast<Gate *>(c);
  g->calls++;
  g->entered = 1;
  for (int i = 0; i < 4000 && !g->open.load(); i++) usleep(1000);  // 4 s safety limit
  return 0;
}

// The thread count to return to.  Sanitizer runtimes start a helper thread
// at the process's first thread creation, so one is made first; under
// qemu-user a joined thread's host thread may linger for a moment, so the
// count is read until it has settled.
int BaselineThreads() {
  std::thread([] {}).join();
  int n = ThreadCount();
  for (int stable = 0; stable < 5;) {
    usleep(2000);
    const int m = ThreadCount();
    stable = m == n ? stable + 1 : 0;
    n = m;
  }
  return n;
}

// No more threads than at the baseline (emulators may briefly show fewer).
bool ThreadsBackTo(int baseline) {
  return WaitFor([&] { return ThreadCount() <= baseline; }, kWaitMs);
}

// Mappings of the process's address space.  Every system thread that is
// neither joined nor detached keeps its stack (and guard page) mapped.
// (/proc/self/maps, unlike the status file, also describes the emulated
// process under qemu-user.)
int MappingCount() {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  int n = 0;
  for (int ch; (ch = fgetc(f)) != EOF;) n += ch == '\n';
  fclose(f);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

TEST(ThreadLifecycle, StartStopAndStartAgain) {
  const int threads = BaselineThreads();
  Probe p;
  QorThread *t = NewProbeThread(&p, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(QorThreadIsStop(t), 1);
  EXPECT_EQ(QorThreadIsRunning(t), 0);
  EXPECT_EQ(p.inits.load(), 0);  // idle until started
  EXPECT_EQ(QorThreadStop(t), 0);  // nothing to stop is not a failure

  for (int run = 1; run <= 2; run++) {
    const int before = p.loops.load();
    ASSERT_EQ(QorThreadStart(t), 0);
    EXPECT_EQ(QorThreadIsRunning(t), 1);
    EXPECT_EQ(QorThreadIsStop(t), 0);
    ASSERT_TRUE(WaitFor([&] { return p.loops.load() >= before + 3; }, kWaitMs));
    EXPECT_EQ(QorThreadStop(t), 0);
    // Stop waited for the run's end: exit ran and the loop is quiet.
    EXPECT_EQ(QorThreadIsStop(t), 1);
    EXPECT_EQ(QorThreadIsRunning(t), 0);
    EXPECT_EQ(p.inits.load(), run);
    EXPECT_EQ(p.exits.load(), run);
    const int after = p.loops.load();
    usleep(20000);
    EXPECT_EQ(p.loops.load(), after);
  }
  EXPECT_TRUE(p.Errors().empty());
  EXPECT_EQ(QorThreadDestroy(t), 1);
  EXPECT_FALSE(Known(t));
  // Stop joined both system threads.
  EXPECT_TRUE(ThreadsBackTo(threads));
}

TEST(ThreadLifecycle, SecondStartWhileRunningIsBusy) {
  Probe p;
  QorThread *t = NewProbeThread(&p, 0, true, "busy1");
  ASSERT_EQ(QorThreadStart(t), 0);
  int rc = 0;
  std::string out = MaskTime(CaptureStdout([&] { rc = QorThreadStart(t); }));
  EXPECT_EQ(rc, -16);
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\[ QorThreadStart\\]"
                                               "\\[[0-9]{4}\\]Start Thread \\(busy1\\) Busy tid [0-9a-f]+ Stop 0!\n"
                                               "\033\\[0m")))
      << out;
  EXPECT_EQ(QorThreadStop(t), 0);
  // After the run's end a start is accepted again.
  EXPECT_EQ(QorThreadStart(t), 0);
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_EQ(p.inits.load(), 2);
  EXPECT_EQ(QorThreadDestroy(t), 1);
}

// ---------------------------------------------------------------------------
// Flags and pacing
// ---------------------------------------------------------------------------

// Sleeps never return early, so the number of loop calls bounds the pacing
// from below: a 2 ms loop makes at most elapsed/2 + 1 calls, a 5 ms periodic
// loop (drift-free against its base) at most elapsed/5 + 1.  Both repeat;
// how close a loaded machine comes to those rates is for the benchmarks
// (a periodic loop that falls behind is PeriodicDeadlinesDoNotDrift's).
TEST(ThreadPacing, NonPeriodicAndPeriodicRates) {
  struct Case {
    uint32_t flags;
    double periodMs;
  };
  const Case cases[] = {{0, 2.0}, {QOR_THREAD_PERIODIC | 5, 5.0}};
  for (const Case &c : cases) {
    Probe p;
    QorThread *t = NewProbeThread(&p, c.flags, false);
    const uint64_t t0 = QorUpTicksUs();
    ASSERT_EQ(QorThreadStart(t), 0);
    usleep(300000);
    ASSERT_EQ(QorThreadStop(t), 0);
    const double elapsedMs = static_cast<double>(QorUpTicksUs() - t0) / 1000.0;
    const int calls = p.loops.load();
    EXPECT_LE(calls, elapsedMs / c.periodMs + 2) << c.flags;
    EXPECT_GE(calls, 3) << c.flags << " calls " << calls << " in " << elapsedMs;
    EXPECT_EQ(QorThreadDestroy(t), 1);
  }
}

// An application's signals (a timer, a child's exit, a reload request),
// handled without SA_RESTART, cut the pacer's sleep short.  The pace must
// hold all the same: the loop keeps its rate in both modes, and a periodic
// run does not run ahead of its deadlines and into pacing anomalies.
TEST(ThreadPacing, SignalsDoNotCutTheSleepsShort) {
  struct Case {
    uint32_t flags;
    double periodMs;
  };
  const Case cases[] = {{0, 2.0}, {QOR_THREAD_PERIODIC | 20, 20.0}};
  for (const Case &c : cases) {
    Probe p;
    QorThread *t = NewProbeThread(&p, c.flags);
    const long delivered = qortest::SignalStorm::Delivered();
    uint64_t t0;
    {
      qortest::SignalStorm storm(300);
      t0 = QorUpTicksUs();
      ASSERT_EQ(QorThreadStart(t), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // resumes after each signal
      // A loaded machine (sanitizers, emulators) delivers fewer in that
      // time: the storm goes on until it has hit the run often enough.
      EXPECT_TRUE(WaitFor([&] { return qortest::SignalStorm::Delivered() - delivered > 100; }, kWaitMs));
      ASSERT_EQ(QorThreadStop(t), 0);
    }
    const double elapsedMs = static_cast<double>(QorUpTicksUs() - t0) / 1000.0;
    EXPECT_GT(qortest::SignalStorm::Delivered() - delivered, 100);
    EXPECT_LE(p.loops.load(), elapsedMs / c.periodMs * 1.5 + 2) << c.flags << " in " << elapsedMs << " ms";
    // A sleep that a signal cut short leaves a remainder under 2 ms: a
    // pacing report with a positive value.  An iteration that a slow CPU
    // (an emulated device under the storm) ran late reports 0 or less:
    // that is the machine, not the fault.
    for (const auto &e : p.Errors()) {
      EXPECT_TRUE(e.first == QOR_THREAD_ERROR_PACING && e.second <= 0)
          << c.flags << " error " << e.first << " " << e.second;
    }
    EXPECT_EQ(QorThreadDestroy(t), 1);
  }
}

// Periodic deadlines count from the run's fixed base: with a loop that
// works 60% of its 5 ms period, iteration k starts at base + k periods, so
// the lateness stays flat over 200 iterations.  Never ahead, except that a
// wait under 2 ms is skipped (without an error callback the loop goes
// straight on), so an iteration may start up to that much early.  Deadlines
// taken from each iteration's own start would leave every wait under 2 ms:
// the loop would run ahead without end.
constexpr int kPaceIterations = 200;
constexpr uint64_t kPacePeriodUs = 5000;
struct PaceLog {
  uint64_t baseAtMost = 0;  // the end of init: the run takes its base after it
  std::vector<uint64_t> starts;
  std::atomic<bool> full{false};
};

TEST(ThreadPacing, PeriodicDeadlinesDoNotDrift) {
  PaceLog pace;
  pace.starts.reserve(kPaceIterations);
  auto init = [](QorThread *, void *c) {
    static_cast<PaceLog *>(c)->baseAtMost = QorUpTicksUs();
    return 0;
  };
  auto loop = [](QorThread *, void *c) {
    PaceLog *p = static_cast<PaceLog *>(c);
    if (p->starts.size() == kPaceIterations) return 0;  // only the run writes; read after the join
    const uint64_t start = QorUpTicksUs();
    p->starts.push_back(start);
    while (QorUpTicksUs() - start < kPacePeriodUs * 6 / 10) {
    }
    if (p->starts.size() == kPaceIterations) p->full = true;
    return 0;
  };
  QorThread *t = QorThreadCreate("pace", QOR_THREAD_PERIODIC | 5, &pace, nullptr, nullptr, init, loop, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return pace.full.load(); }, 60000));
  ASSERT_EQ(QorThreadStop(t), 0);  // joined: the run's writes are visible
  EXPECT_EQ(QorThreadDestroy(t), 1);
  std::vector<int64_t> late;
  for (int k = 0; k < kPaceIterations; k++) {
    late.push_back(static_cast<int64_t>(pace.starts[k] - (pace.baseAtMost + k * kPacePeriodUs)));
    EXPECT_GT(late.back(), -2000) << "iteration " << k << " started ahead of its deadline";
  }
  // How late the tail runs is bounded only in native builds: under a
  // sanitizer or an emulator on a loaded machine the run can be starved for
  // longer than 200 iterations can win back (a starved periodic run catches
  // up at 2 ms an iteration here).  Running ahead, what deadlines taken from
  // each iteration's own start do, is checked above in every build.
  if (qortest::StressDivisor(2) == 1) {
    std::vector<int64_t> tail(late.end() - 50, late.end());
    std::nth_element(tail.begin(), tail.begin() + 25, tail.end());
    EXPECT_LT(tail[25], 2000) << "median lateness of the last 50 iterations, us";
  }
}

TEST(ThreadPacing, PeriodicWithOneShotBitIsNotOneShot) {
  Probe p;
  QorThread *t = NewProbeThread(&p, QOR_THREAD_PERIODIC | QOR_THREAD_ONCE_SELF_RELEASE, false);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return p.loops.load() >= 5; }, kWaitMs));
  EXPECT_EQ(QorThreadIsRunning(t), 1);
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_TRUE(Known(t));  // no self-release either
  EXPECT_EQ(QorThreadDestroy(t), 1);
}

TEST(ThreadPacing, OnceRunsTheLoopOnceAndStaysRegistered) {
  Probe p;
  QorThread *t = NewProbeThread(&p, QOR_THREAD_ONCE);
  for (int run = 1; run <= 2; run++) {
    ASSERT_EQ(QorThreadStart(t), 0);
    ASSERT_TRUE(WaitIdle(t));
    EXPECT_EQ(p.loops.load(), run);
    EXPECT_EQ(p.exits.load(), run);
    EXPECT_TRUE(Known(t));
  }
  DestroyAfterItsRun(t);
}

// ---------------------------------------------------------------------------
// Callbacks and the error callback
// ---------------------------------------------------------------------------

TEST(ThreadCallbacks, ErrorCallbackControlsTheRun) {
  struct Case {
    const char *what;
    uint32_t flags;
    int initResult, loopResult, exitResult, errorResult;
    bool endsByItself;  // otherwise the test stops it
    int loops;          // exact count when the run ends by itself; else a minimum
    std::vector<std::pair<int, int>> errors;
  };
  const Case cases[] = {
      {"init fails, error callback goes on", QOR_THREAD_ONCE, -1, 0, 0, 0, true, 1, {{2, -1}}},
      {"init fails, error callback ends", 0, -1, 0, 0, -1, true, 0, {{2, -1}}},
      {"loop fails, error callback ends", 0, 0, -5, 0, -1, true, 1, {{3, -5}}},
      {"loop fails, error callback goes on", 0, 0, -5, 0, 0, false, 3, {}},
      {"exit fails, reported only", QOR_THREAD_ONCE, 0, 0, -7, -1, true, 1, {{4, -7}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Probe p;
    p.initResult = c.initResult;
    p.loopResult = c.loopResult;
    p.exitResult = c.exitResult;
    p.errorResult = c.errorResult;
    QorThread *t = NewProbeThread(&p, c.flags);
    ASSERT_EQ(QorThreadStart(t), 0);
    if (c.endsByItself) {
      ASSERT_TRUE(WaitIdle(t));
      EXPECT_EQ(p.loops.load(), c.loops);
      EXPECT_EQ(p.Errors(), c.errors);
    } else {
      ASSERT_TRUE(WaitFor([&] { return p.loops.load() >= c.loops; }, kWaitMs));
      EXPECT_EQ(QorThreadStop(t), 0);
      for (const auto &e : p.Errors()) EXPECT_EQ(e, std::make_pair(3, -5));
      // After an error callback the run's own calls on its record work
      // again: only the callback itself is refused them.
      for (int n = 1; n < 3; n++) EXPECT_EQ(p.runningSeen[n].load(), 1) << "loop call " << n;
    }
    EXPECT_EQ(p.inits.load(), 1);
    EXPECT_EQ(p.exits.load(), 1);  // exit runs however the run ended
    DestroyAfterItsRun(t);
  }
}

// The error callback runs with the record's lock held, so a thread call it
// makes on its own record (which the header forbids) cannot do its work: it
// is refused at once instead of waiting for ever for that lock.  Each call
// runs in a child that an alarm ends if the call hangs.
TEST(ThreadCallbacks, ACallOnItsOwnRecordFromTheErrorCallbackIsRefusedNotAHang) {
  struct Case {
    const char *what;
    int (*call)(QorThread *);
    int refused;
  };
  static char buf[16];
  const Case cases[] = {
      {"start", [](QorThread *t) { return QorThreadStart(t); }, -EDEADLK},
      {"stop", [](QorThread *t) { return QorThreadStop(t); }, -EDEADLK},
      {"wait end", [](QorThread *t) { return QorThreadWaitEnd(t); }, -EDEADLK},
      {"set-stop", [](QorThread *t) { return QorThreadSetStop(t); }, 0},
      {"is-running", [](QorThread *t) { return QorThreadIsRunning(t); }, 0},
      {"is-stop", [](QorThread *t) { return QorThreadIsStop(t); }, 1},
      {"get-name", [](QorThread *t) { return QorThreadGetName(t, buf, sizeof(buf)); }, 0},
      {"set-context", [](QorThread *t) { return QorThreadSetContext(t, nullptr, nullptr, nullptr); }, -EDEADLK},
      {"destroy", [](QorThread *t) { return QorThreadDestroy(t); }, -EDEADLK},
      {"stack size", [](QorThread *t) { return QorThreadSetStackSize(t, 0); }, -EDEADLK},
      {"high priority", [](QorThread *t) { return QorThreadSetHighPriority(t); }, -EDEADLK},
  };
  static int (*gCall)(QorThread *) = nullptr;
  static std::atomic<int> gResult{0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gCall = c.call;
    const qortest::ChildRun run = qortest::RunInChild([] {
      alarm(5);
      QorThread *t = QorThreadCreate(
          "reenter", QOR_THREAD_ONCE, nullptr, nullptr, nullptr, nullptr, [](QorThread *, void *) { return -1; },
          nullptr, [](QorThread *self, void *, int, int) {
            gResult = gCall(self);
            return -1;
          });
      if (t == nullptr || QorThreadStart(t) != 0) return 2;
      while (QorThreadIsStop(t) == 0) usleep(1000);
      QorThreadStop(t);
      QorThreadDestroy(t);
      printf("result %d\n", gResult.load());
      return 0;
    });
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("result " + std::to_string(c.refused) + "\n"), std::string::npos) << run.out;
  }
}

TEST(ThreadCallbacks, FailuresWithoutErrorCallbackAreIgnored) {
  Probe p;
  p.initResult = -1;
  p.loopResult = -1;
  QorThread *t = NewProbeThread(&p, 0, false);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return p.loops.load() >= 3; }, kWaitMs));
  EXPECT_EQ(QorThreadIsRunning(t), 1);
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_EQ(QorThreadDestroy(t), 1);
}

TEST(ThreadCallbacks, PeriodicPacingReports) {
  // An overrun of more than four periods is reported with code 1 and a
  // negative value; an iteration that ends less than 2 ms before its
  // deadline is reported with the short wait.
  struct Case {
    const char *what;
    int loopSleepUs;
    bool negative;
  };
  const Case cases[] = {{"overrun", 30000, true}, {"short wait", 20, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Probe p;
    p.loopSleepUs = c.loopSleepUs;
    p.errorResult = -1;  // end the run at the first report
    QorThread *t = NewProbeThread(&p, QOR_THREAD_PERIODIC | 2);
    std::string out = CaptureStdout([&] {
      ASSERT_EQ(QorThreadStart(t), 0);
      ASSERT_TRUE(WaitIdle(t));
    });
    const auto errors = p.Errors();
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_EQ(errors[0].first, QOR_THREAD_ERROR_PACING);
    if (c.negative) {
      EXPECT_LT(errors[0].second, -8000);  // more than four 2 ms periods late
    } else {
      EXPECT_LT(errors[0].second, 2000);
      EXPECT_GE(errors[0].second, 0);
    }
    EXPECT_EQ(p.loops.load(), 1);
    DestroyAfterItsRun(t);
  }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(ThreadNames, SystemNameAndGetName) {
  char stDefault[16];
  snprintf(stDefault, sizeof(stDefault), "ST%03lu",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&ProbeLoop) & 0xFFFFu));
  struct Case {
    const char *given;
    std::string expected;
  };
  const Case cases[] = {{"abcdefghijklmno", "abcdefghijk"}, {"short", "short"}, {nullptr, stDefault}, {"", stDefault}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given == nullptr ? "(null)" : c.given);
    Probe p;
    QorThread *t = NewProbeThread(&p, QOR_THREAD_ONCE, false, c.given);
    ASSERT_EQ(QorThreadStart(t), 0);
    ASSERT_TRUE(WaitIdle(t));
    EXPECT_EQ(std::string(p.threadName), c.expected);
    EXPECT_TRUE(std::regex_match(c.expected, std::regex("abcdefghijk|short|ST[0-9]{3,}")));

    char buf[16];
    int rc = -1;
    std::string out = MaskTime(CaptureStdout([&] { rc = QorThreadGetName(t, buf, sizeof(buf)); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf), c.expected);
    EXPECT_TRUE(std::regex_match(
        out, std::regex("\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\[QorThreadGetName\\]\\[[0-9]{4}\\]\n\033\\[0m")))
        << out;
    // A short buffer is filled completely, without a terminator.
    char small[5];
    memset(small, 'x', sizeof(small));
    CaptureStdout([&] { QorThreadGetName(t, small, 3); });
    EXPECT_EQ(std::string(small, 3), c.expected.substr(0, 3));
    EXPECT_EQ(small[3], 'x');
    DestroyAfterItsRun(t);
  }
}

// ---------------------------------------------------------------------------
// Stop, set-stop, destroy
// ---------------------------------------------------------------------------

TEST(ThreadStop, SetStopDoesNotWaitAndTheRunEndsAfterItsIteration) {
  const int threads = BaselineThreads();
  Gate g;
  QorThread *t = QorThreadCreate("gate", 0, &g, nullptr, nullptr, nullptr, GateLoop, nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return g.entered.load() == 1; }, kWaitMs));
  EXPECT_EQ(QorThreadSetStop(t), 1);
  EXPECT_EQ(QorThreadSetStop(t), 0);
  EXPECT_EQ(QorThreadIsRunning(t), 0);
  EXPECT_EQ(QorThreadIsStop(t), 0);  // winding down, not joinable
  // The loop callback is still held at the gate: a waiting stop would hang.
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_FALSE(g.open.load());
  CaptureStdout([&] { EXPECT_EQ(QorThreadStart(t), -16); });
  g.open = true;
  ASSERT_TRUE(WaitIdle(t));
  EXPECT_EQ(g.calls.load(), 1);
  DestroyAfterItsRun(t);
  // The run detached its own thread.
  EXPECT_TRUE(ThreadsBackTo(threads));
}

int StopSelfLoop(QorThread *self, void *c) {
  std::atomic<int> *calls = static_cast<std::atomic<int> *>(c);
  (*calls)++;
  return QorThreadStop(self);  // cannot wait for itself: only a request
}

// A caller that holds a mutex of its own across its set-stop and stop,
// while the loop callback waits for that mutex: the stop finds nothing to
// stop and returns at once, whatever the context (a wait there would never
// end).  The caller then waits for the run's end, with the mutex released,
// and gets its managed context back.  Each case runs in a child that an
// alarm ends if the stop hangs.
TEST(ThreadStop, StopAfterSetStopDoesNotWaitWhateverTheContext) {
  struct Case {
    const char *what;
    bool managed;
  };
  const Case cases[] = {{"unmanaged context", false}, {"managed context", true}};
  static std::mutex gMu;
  static std::atomic<int> gLoops{0};
  static std::atomic<int> gCtxReleased{0};
  static int gCtx;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool managed = c.managed;
    const qortest::ChildRun run = qortest::RunInChild([managed] {
      alarm(10);
      QorThread *t = QorThreadCreate(
          "mutexed", 0, &gCtx, nullptr, managed ? +[](void *) { gCtxReleased++; } : nullptr, nullptr,
          [](QorThread *, void *) {
            std::lock_guard<std::mutex> l(gMu);
            gLoops++;
            return 0;
          },
          nullptr, nullptr);
      if (t == nullptr || QorThreadStart(t) != 0) return 2;
      while (gLoops.load() == 0) usleep(1000);
      {
        std::lock_guard<std::mutex> l(gMu);
        usleep(5000);  // the loop callback is now waiting for the mutex
        if (QorThreadSetStop(t) != 1) return 3;
        if (QorThreadStop(t) != 0) return 4;
        if (QorThreadIsStop(t) != 0) return 5;  // still winding down: the stop did not wait
      }
      if (QorThreadWaitEnd(t) != 0) return 6;
      if (QorThreadIsStop(t) != 1) return 7;
      QorThreadDestroy(t);
      printf("released %d\n", gCtxReleased.load());
      return 0;
    });
    EXPECT_EQ(run.signal, 0) << "the stop waited for the run";
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string("released ") + (c.managed ? "1" : "0") + "\n"), std::string::npos) << run.out;
  }
}

// What the wait for a run's end waits for: every way a run ends, and the
// let-go of a managed context.  The exit callback is slow, so that a wait
// that returned at the run's stop request or at its loop's end would see
// the context still registered.
TEST(ThreadStop, WaitEndWaitsForTheRunToLetGoWhateverEndedIt) {
  enum class End { SetStop, OneShot, ErrorCallback, Stop };
  const struct {
    const char *what;
    End end;
  } cases[] = {{"set-stop", End::SetStop},
               {"one-shot", End::OneShot},
               {"error callback", End::ErrorCallback},
               {"stop", End::Stop}};
  static std::atomic<int> exits{0};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    exits = 0;
    gReleased = 0;
    static int ctx;
    QorObjectSet *set = QorObjectSetNew("waitend.ctx");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(QorObjectNew(set, &ctx), &ctx);
    QorThread *t = QorThreadCreate(
        "waitend", c.end == End::OneShot ? QOR_THREAD_ONCE : 0, &ctx, set, CountRelease, nullptr,
        [](QorThread *, void *) { return -1; },
        [](QorThread *, void *) {
          usleep(50000);
          exits++;
          return 0;
        },
        c.end == End::ErrorCallback ? +[](QorThread *, void *, int, int) { return -1; } : nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(QorThreadWaitEnd(t), 0);  // never started: at once
    ASSERT_EQ(QorThreadStart(t), 0);
    QorObjectPut(set, &ctx, nullptr);  // the record and the run hold it now
    if (c.end == End::SetStop) {
      EXPECT_EQ(QorThreadSetStop(t), 1);
    }
    if (c.end == End::Stop) {
      std::thread stopper([&] { EXPECT_EQ(QorThreadStop(t), 0); });
      EXPECT_TRUE(WaitFor([&] { return QorThreadIsRunning(t) == 0; }, kWaitMs));
      EXPECT_EQ(QorThreadWaitEnd(t), 0);
      EXPECT_EQ(exits.load(), 1);
      stopper.join();
    } else {
      EXPECT_EQ(QorThreadWaitEnd(t), 0);
      EXPECT_EQ(exits.load(), 1);
    }
    EXPECT_EQ(QorThreadIsStop(t), 1);
    EXPECT_EQ(gReleased.load(), 0);  // the record's reference is left
    DestroyAfterItsRun(t);
    EXPECT_EQ(gReleased.load(), 1);  // released by the destroy itself: the run had let go
    QorObjectSetPut(set);
  }
  // Unknown handle; from the run's own callback, refused at once.
  static std::atomic<int> fromRun{1};
  EXPECT_EQ(QorThreadWaitEnd(nullptr), -EINVAL);
  QorThread *t = QorThreadCreate("waitself", QOR_THREAD_ONCE, nullptr, nullptr, nullptr, nullptr,
                                 [](QorThread *self, void *) {
                                   fromRun = QorThreadWaitEnd(self);
                                   return 0;
                                 },
                                 nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  EXPECT_EQ(QorThreadWaitEnd(t), 0);
  EXPECT_EQ(fromRun.load(), -EDEADLK);
  DestroyAfterItsRun(t);
}

TEST(ThreadStop, StopFromTheRunItselfOnlyRequests) {
  std::atomic<int> calls{0};
  QorThread *t = QorThreadCreate("self", 0, &calls, nullptr, nullptr, nullptr, StopSelfLoop, nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitIdle(t));
  EXPECT_EQ(calls.load(), 1);
  DestroyAfterItsRun(t);
}

TEST(ThreadStop, StopWhileTheRunIsHeldWaitsAndJoins) {
  Gate g;
  QorThread *t = QorThreadCreate("gate", 0, &g, nullptr, nullptr, nullptr, GateLoop, nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return g.entered.load() == 1; }, kWaitMs));
  std::atomic<int> stopResult{1};
  std::thread stopper([&] { stopResult = QorThreadStop(t); });
  ASSERT_TRUE(WaitFor([&] { return QorThreadIsRunning(t) == 0; }, kWaitMs));
  // A second stop finds the run already winding down and does not wait.
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_EQ(stopResult.load(), 1);  // the first still waits
  g.open = true;
  stopper.join();
  EXPECT_EQ(stopResult.load(), 0);
  EXPECT_EQ(QorThreadIsStop(t), 1);
  EXPECT_EQ(g.calls.load(), 1);
  EXPECT_EQ(QorThreadDestroy(t), 1);
}

TEST(ThreadDestroy, DuringARunReturns0AndTheRunReleases) {
  // Ended by a set-stop: the record goes on the run's own thread.
  {
    Probe p;
    QorThread *t = NewProbeThread(&p, 0);
    ASSERT_EQ(QorThreadStart(t), 0);
    EXPECT_EQ(QorThreadDestroy(t), 0);
    EXPECT_EQ(QorThreadIsRunning(t), 1);  // still valid while the run holds it
    EXPECT_EQ(QorThreadDestroy(t), -22);  // the creation reference is gone
    CaptureStdout([&] { EXPECT_EQ(QorThreadStart(t), -16); });
    EXPECT_EQ(QorThreadSetStop(t), 1);
    ASSERT_TRUE(WaitFor([&] { return !Known(t); }, kWaitMs));
    EXPECT_EQ(p.exits.load(), 1);
  }
  // Ended by a stop: the stop's own reference is the last.
  {
    Probe p;
    QorThread *t = NewProbeThread(&p, 0);
    ASSERT_EQ(QorThreadStart(t), 0);
    ASSERT_TRUE(WaitFor([&] { return p.loops.load() >= 1; }, kWaitMs));
    EXPECT_EQ(QorThreadDestroy(t), 0);
    EXPECT_EQ(QorThreadStop(t), 0);
    EXPECT_FALSE(Known(t));
    EXPECT_EQ(QorThreadStop(t), -22);
  }
  // Destroyed while idle but a start of another thread is racing: the start
  // either wins (and the run ends when stopped) or is refused.
  {
    Probe p;
    QorThread *t = NewProbeThread(&p, 0);
    std::atomic<int> rc{1};
    std::thread starter([&] { CaptureStdout([&] { rc = QorThreadStart(t); }); });
    const int d = QorThreadDestroy(t);
    starter.join();
    if (rc.load() == 0) {
      EXPECT_EQ(d, 0);
      EXPECT_EQ(QorThreadStop(t), 0);
    } else {
      EXPECT_EQ(rc.load(), -22);  // refused as unknown or as destroyed
      EXPECT_GE(d, 0);
    }
    EXPECT_FALSE(Known(t));
  }
}

// ---------------------------------------------------------------------------
// Self-releasing records
// ---------------------------------------------------------------------------

struct StopFirst {
  std::atomic<bool> sawStop{false};
  std::atomic<int> loops{0};
};
int WaitForStopInit(QorThread *self, void *c) {
  StopFirst *s = static_cast<StopFirst *>(c);
  for (int i = 0; i < 5000 && QorThreadIsRunning(self) != 0; i++) usleep(1000);
  s->sawStop = QorThreadIsRunning(self) == 0;
  return 0;
}
int CountLoop(QorThread *, void *c) {
  static_cast<StopFirst *>(c)->loops++;
  return 0;
}

TEST(ThreadSelfRelease, StopBeforeTheLoopStillRunsItOnceThenTheRecordGoes) {
  struct Case {
    uint32_t flags;
    int loops;
    bool released;
  };
  const Case cases[] = {{QOR_THREAD_ONCE_SELF_RELEASE, 1, true}, {QOR_THREAD_ONCE, 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    StopFirst s;
    QorThread *t = QorThreadCreate("once", c.flags, &s, nullptr, nullptr, WaitForStopInit, CountLoop, nullptr, nullptr);
    ASSERT_EQ(QorThreadStart(t), 0);
    EXPECT_EQ(QorThreadStop(t), 0);  // waits for the run, also when it releases the record
    EXPECT_TRUE(s.sawStop.load());
    EXPECT_EQ(s.loops.load(), c.loops);
    EXPECT_EQ(Known(t), !c.released);
    EXPECT_EQ(QorThreadDestroy(t), c.released ? -22 : 1);
  }
}

TEST(ThreadSelfRelease, ARunEndingByItselfReleasesTheRecord) {
  StopFirst s;
  QorThread *t =
      QorThreadCreate("once", QOR_THREAD_ONCE_SELF_RELEASE, &s, nullptr, nullptr, nullptr, CountLoop, nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return !Known(t); }, kWaitMs));
  EXPECT_EQ(s.loops.load(), 1);
  EXPECT_EQ(QorThreadStop(t), -22);
  EXPECT_EQ(QorThreadIsStop(t), 1);
}

TEST(ThreadSelfRelease, NeverStartedIsDestroyedByItsCreator) {
  StopFirst s;
  QorThread *t =
      QorThreadCreate("once", QOR_THREAD_ONCE_SELF_RELEASE, &s, nullptr, nullptr, nullptr, CountLoop, nullptr, nullptr);
  EXPECT_EQ(QorThreadDestroy(t), 1);
  EXPECT_EQ(s.loops.load(), 0);
}

// ---------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------

// What the last run received as its context.
std::atomic<void *> gSeen{nullptr};
int SeeContextLoop(QorThread *, void *c) {
  gSeen = c;
  return 0;
}

TEST(ThreadContext, ManagedInTheDefaultSetIsReleasedWithTheRecord) {
  static int ctx;
  gReleased = 0;
  QorThread *t = QorThreadCreate("ctx", QOR_THREAD_ONCE, &ctx, nullptr, CountRelease, nullptr, SeeContextLoop,
                                 nullptr, nullptr);
  EXPECT_EQ(QorObjectGet(nullptr, &ctx), &ctx);  // registered by the thread
  QorObjectPut(nullptr, &ctx, CountRelease);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitIdle(t));
  EXPECT_EQ(gSeen.load(), &ctx);
  EXPECT_EQ(gReleased.load(), 0);  // the run gave back only its own reference
  DestroyAfterItsRun(t);
  EXPECT_TRUE(WaitFor([&] { return gReleased.load() == 1; }, kWaitMs));
  EXPECT_EQ(QorObjectGet(nullptr, &ctx), nullptr);
}

TEST(ThreadContext, AlreadyRegisteredInTheDefaultSetGivesNull) {
  static int ctx;
  gReleased = 0;
  ASSERT_EQ(QorObjectNew(nullptr, &ctx), &ctx);
  gSeen = &ctx;
  QorThread *t = QorThreadCreate("ctx", QOR_THREAD_ONCE, &ctx, nullptr, CountRelease, nullptr, SeeContextLoop,
                                 nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitIdle(t));
  EXPECT_EQ(gSeen.load(), nullptr);
  DestroyAfterItsRun(t);
  EXPECT_EQ(gReleased.load(), 0);
  EXPECT_EQ(QorObjectPut(nullptr, &ctx, CountRelease), nullptr);  // ours, untouched
  EXPECT_EQ(gReleased.load(), 1);
}

// Every reference the thread takes on a context in a caller's set is given
// back: after the thread is gone, the caller's one put releases the context.
TEST(ThreadContext, ReferencesInACallersSetAreBalanced) {
  QorObjectSet *set = QorObjectSetNew("test.ctx");
  struct Case {
    const char *what;
    QorObjectReleaseFn release;  // null: a set without a release function
    bool destroyDuringRun;
  };
  const Case cases[] = {{"managed", CountRelease, false},
                        {"managed, destroyed during the run", CountRelease, true},
                        {"set without release function", nullptr, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    static int ctx;
    gReleased = 0;
    ASSERT_EQ(QorObjectNew(set, &ctx), &ctx);
    gSeen = nullptr;
    auto loop = [](QorThread *, void *cx) {
      gSeen = cx;
      return 0;
    };
    QorThread *t = QorThreadCreate("ctx", 0, &ctx, set, c.release, nullptr, loop, nullptr, nullptr);
    ASSERT_EQ(QorThreadStart(t), 0);
    ASSERT_TRUE(WaitFor([&] { return gSeen.load() == &ctx; }, kWaitMs));
    if (c.destroyDuringRun) {
      EXPECT_EQ(QorThreadDestroy(t), 0);
      EXPECT_EQ(QorThreadStop(t), 0);
    } else {
      EXPECT_EQ(QorThreadStop(t), 0);
      EXPECT_EQ(QorThreadDestroy(t), 1);
    }
    EXPECT_EQ(gReleased.load(), 0);
    EXPECT_EQ(QorObjectPut(set, &ctx, CountRelease), nullptr);
    EXPECT_EQ(gReleased.load(), 1);
  }
  // Not registered in the given set: the callbacks receive null.
  static int stranger;
  gSeen = &stranger;
  QorThread *t = QorThreadCreate("ctx", QOR_THREAD_ONCE, &stranger, set, CountRelease, nullptr, SeeContextLoop,
                                 nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitIdle(t));
  EXPECT_EQ(gSeen.load(), nullptr);
  DestroyAfterItsRun(t);
  QorObjectSetPut(set);
}

// A context given with a set but no release function is referenced for the
// record's life (and by each run for its own): its owner may drop its own
// reference during a run without the context going under the run.  The
// last reference, the run's, goes without a release call, as the record was
// given none.
TEST(ThreadContext, SetWithoutReleaseFunctionOutlivesItsOwnersPutDuringARun) {
  QorObjectSet *set = QorObjectSetNew("test.ctxnorel");
  static int ctx;
  gReleased = 0;
  gSeen = nullptr;
  ASSERT_EQ(QorObjectNew(set, &ctx), &ctx);
  QorThread *t = QorThreadCreate("ctx", 0, &ctx, set, nullptr, nullptr, SeeContextLoop, nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return gSeen.load() == &ctx; }, kWaitMs));
  EXPECT_EQ(QorObjectPut(set, &ctx, CountRelease), &ctx) << "the record still references it";
  EXPECT_EQ(QorThreadDestroy(t), 0);
  EXPECT_EQ(QorObjectGet(set, &ctx), &ctx) << "the run still references it";
  EXPECT_EQ(QorObjectPut(set, &ctx, CountRelease), &ctx);
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_EQ(QorObjectGet(set, &ctx), nullptr) << "the run's end dropped the last reference";
  EXPECT_EQ(gReleased.load(), 0);
  QorObjectSetPut(set);
}

TEST(ThreadContext, SetContextOnlyWhileIdle) {
  static int oldCtx, newCtx;
  gReleased = 0;
  QorThread *t = QorThreadCreate("ctx", 0, &oldCtx, nullptr, CountRelease, nullptr, SeeContextLoop, nullptr, nullptr);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return gSeen.load() == &oldCtx; }, kWaitMs));
  EXPECT_EQ(QorThreadSetContext(t, &newCtx, nullptr, nullptr), -22);
  usleep(10000);
  EXPECT_EQ(gSeen.load(), &oldCtx);
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_EQ(gReleased.load(), 0);
  // Idle: replaced, and the old managed context's reference is given back.
  EXPECT_EQ(QorThreadSetContext(t, &newCtx, nullptr, nullptr), 0);
  EXPECT_EQ(gReleased.load(), 1);
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return gSeen.load() == &newCtx; }, kWaitMs));
  EXPECT_EQ(QorThreadStop(t), 0);
  EXPECT_EQ(QorThreadDestroy(t), 1);
  EXPECT_EQ(gReleased.load(), 1);  // the new one was unmanaged
}

// ---------------------------------------------------------------------------
// One-shot runners
// ---------------------------------------------------------------------------

struct RunnerProbe {
  std::atomic<int> calls{0};
  char name[16] = {};
  std::atomic<QorThread *> self{nullptr};
};
int RunnerFn(QorThread *self, void *c) {
  RunnerProbe *r = static_cast<RunnerProbe *>(c);
  pthread_getname_np(pthread_self(), r->name, sizeof(r->name));
  r->self = self;
  r->calls++;
  return -1;  // ignored
}

TEST(ThreadRunners, SimpleRunningRunsOnceAndWaits) {
  RunnerProbe r;
  EXPECT_EQ(QorThreadSimpleRunning(nullptr, &r, nullptr, nullptr, RunnerFn), -22);
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_TRUE(std::regex_match(std::string(r.name), std::regex("ST[0-9]{3,}"))) << r.name;
  // The record is gone once the run has dropped its last reference (the
  // stop may have found it already winding down and not waited).
  EXPECT_TRUE(WaitFor([&] { return !Known(r.self.load()); }, kWaitMs));

  RunnerProbe named;
  EXPECT_EQ(QorThreadSimpleRunning("runner", &named, nullptr, nullptr, RunnerFn), -22);
  EXPECT_STREQ(named.name, "runner");
}

TEST(ThreadRunners, DetachReturnsAndTheRecordReleasesItself) {
  RunnerProbe r;
  QorThread *t = QorThreadSimpleRunningDetach("detached", &r, nullptr, nullptr, RunnerFn);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitFor([&] { return r.calls.load() == 1; }, kWaitMs));
  EXPECT_EQ(r.self.load(), t);
  ASSERT_TRUE(WaitFor([&] { return !Known(t); }, kWaitMs));
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_STREQ(r.name, "detached");
}

TEST(ThreadRunners, ManagedContextIsGivenBackAfterTheRun) {
  static int ctxA, ctxB;
  gReleased = 0;
  EXPECT_EQ(QorThreadSimpleRunning("ctx", &ctxA, nullptr, CountRelease,
                                   [](QorThread *, void *) { return 0; }),
            -22);
  EXPECT_TRUE(WaitFor([&] { return gReleased.load() == 1; }, kWaitMs));
  QorThread *t = QorThreadSimpleRunningDetach("ctx", &ctxB, nullptr, CountRelease, [](QorThread *, void *) { return 0; });
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(WaitFor([&] { return gReleased.load() == 2; }, kWaitMs));
  EXPECT_EQ(QorObjectGet(nullptr, &ctxA), nullptr);
  EXPECT_EQ(QorObjectGet(nullptr, &ctxB), nullptr);
}

// ---------------------------------------------------------------------------
// System thread reclamation
// ---------------------------------------------------------------------------

std::atomic<int> gEnded{0};
int EndedFn(QorThread *, void *) {
  gEnded++;
  return 0;
}
int FailingInit(QorThread *, void *) { return -1; }
int EndRun(QorThread *, void *, int, int) { return -1; }

// Runs that end without a waiting stop (detached one-shot runs, set-stopped
// runs, runs ended by their error callback) give their system threads back:
// the thread count returns to its start, the address space does not fill
// with unreclaimed stacks (a 32-bit process runs out after a few hundred),
// and new threads can still be created.
TEST(ThreadReclaim, UnjoinedRunsGiveBackTheirThreads) {
  const int threads = BaselineThreads();
  const int mapsStart = MappingCount();
  constexpr int kRounds = 10, kBatch = 100;
  gEnded = 0;
  int expected = 0;
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kBatch; i++) {
      ASSERT_NE(QorThreadSimpleRunningDetach("det", nullptr, nullptr, nullptr, EndedFn), nullptr);
      QorThread *t = QorThreadCreate("setstop", 0, nullptr, nullptr, nullptr, nullptr, nullptr, EndedFn, nullptr);
      ASSERT_EQ(QorThreadStart(t), 0);
      EXPECT_EQ(QorThreadSetStop(t), 1);
      EXPECT_GE(QorThreadDestroy(t), 0);  // released by the run, or here if it ended already
      if (i % 2 == 0) {
        QorThread *e = QorThreadCreate("errend", 0, nullptr, nullptr, nullptr, FailingInit, nullptr, EndedFn, EndRun);
        ASSERT_EQ(QorThreadStart(e), 0);
        EXPECT_GE(QorThreadDestroy(e), 0);
        expected++;
      }
      expected += 2;
    }
    ASSERT_TRUE(WaitFor([&] { return gEnded.load() == expected; }, kWaitMs)) << gEnded.load() << "/" << expected;
  }
  EXPECT_TRUE(ThreadsBackTo(threads)) << ThreadCount() << " vs " << threads;
  const int growth = MappingCount() - mapsStart;
  EXPECT_LT(growth, 200) << growth << " more mappings after " << expected << " runs";
  // Plenty of threads can still be created at once.
  std::vector<QorThread *> live;
  for (int i = 0; i < 64; i++) {
    live.push_back(QorThreadCreate("live", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(QorThreadStart(live.back()), 0) << i;
  }
  for (QorThread *t : live) {
    EXPECT_EQ(QorThreadStop(t), 0);
    EXPECT_EQ(QorThreadDestroy(t), 1);
  }
  EXPECT_TRUE(ThreadsBackTo(threads));
}

// ---------------------------------------------------------------------------
// Real-time scheduling
// ---------------------------------------------------------------------------

struct SchedProbe {
  std::atomic<int> policy{-1}, priority{-1};
};
int SchedLoop(QorThread *, void *c) {
  SchedProbe *s = static_cast<SchedProbe *>(c);
  int policy = -1;
  sched_param p;
  pthread_getschedparam(pthread_self(), &policy, &p);
  s->priority = p.sched_priority;
  s->policy = policy;
  return 0;
}

// Whether the system lets us use real-time scheduling differs (root with or
// without the capability, emulators): either the prepared attributes are
// applied, or the start falls back to default ones with one ERROR line.
// Refused (an unprivileged process): default scheduling, and one ERROR line
// for the whole process, however many starts fall back.
TEST(ThreadHighPriority, AppliedWhenAllowedElseDefaultWithOneErrorLine) {
  SchedProbe s;
  QorThread *t = QorThreadCreate("rt", QOR_THREAD_ONCE | QOR_THREAD_HIGH_PRIORITY, &s, nullptr, nullptr, nullptr,
                                 SchedLoop, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  std::string all;
  for (int run = 0; run < 3; run++) {
    s.policy = -1;
    std::string out = CaptureStdout([&] {
      ASSERT_EQ(QorThreadStart(t), 0);
      ASSERT_TRUE(WaitIdle(t));
    });
    ASSERT_TRUE(WaitFor([&] { return s.policy.load() != -1; }, kWaitMs));
    if (s.policy.load() == SCHED_FIFO) {
      EXPECT_EQ(s.priority.load(), sched_get_priority_max(SCHED_FIFO));
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(s.policy.load(), SCHED_OTHER);
    }
    if (run > 0) {
      EXPECT_EQ(out, "") << "printed again at start " << run;
    }
    all += out;
  }
  EXPECT_LE(Count(all, "\n"), 1) << all;
  if (!all.empty()) {
    EXPECT_EQ(Count(all, "[ERROR]["), 1) << all;
    EXPECT_EQ(Count(all, "]Thread (rt) real-time attributes refused: "), 1) << all;
  }
  DestroyAfterItsRun(t);
}

TEST(ThreadHighPriority, PreparingTwicePrintsNothingAndKeepsTheCount) {
  QorThread *t = QorThreadCreate("rt", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(QorThreadSetHighPriority(t), 0);
    EXPECT_EQ(QorThreadSetHighPriority(t), 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(QorThreadDestroy(t), 1);  // released at once: no reference left over
}

// ---------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------

struct StressCtx {
  std::atomic<int> released{0};
};
void StressRelease(void *c) { static_cast<StressCtx *>(c)->released++; }
int StressLoop(QorThread *self, void *) {
  QorThreadIsRunning(self);
  return 0;
}

// Starts, stops, set-stops, context swaps and finally destroys from several
// threads at once on the same records.  Afterwards every record is gone,
// every system thread is back, and each context's references balance: the
// test's own last put is what releases it.
TEST(ThreadStress, ConcurrentOperationsOnSharedRecords) {
  constexpr int kRecords = 6, kWorkers = 4, kOps = 600;
  const int threads = BaselineThreads();
  QorObjectSet *set = QorObjectSetNew("test.stress");
  StressCtx ctxs[kRecords];
  QorThread *recs[kRecords];
  for (int i = 0; i < kRecords; i++) {
    ASSERT_EQ(QorObjectNew(set, &ctxs[i]), &ctxs[i]);
    recs[i] = QorThreadCreate("stress", 0, &ctxs[i], set, StressRelease, nullptr, StressLoop, nullptr, nullptr);
    ASSERT_NE(recs[i], nullptr);
  }
  std::atomic<int> destroyed[kRecords];
  for (auto &d : destroyed) d = 0;
  StdoutCapture cap;  // busy and start-error lines
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
      for (int op = 0; op < kOps; op++) {
        const int i = static_cast<int>(rng() % kRecords);
        QorThread *t = recs[i];
        switch (rng() % 6) {
          case 0:
          case 1:
            QorThreadStart(t);
            break;
          case 2:
            QorThreadStop(t);
            break;
          case 3:
            QorThreadSetStop(t);
            break;
          case 4: {
            // Hand over a reference on the same context; keep it if refused.
            QorObjectGet(set, &ctxs[i]);
            if (QorThreadSetContext(t, &ctxs[i], set, StressRelease) != 0) QorObjectPut(set, &ctxs[i], StressRelease);
            break;
          }
          default:
            QorThreadIsRunning(t);
            QorThreadIsStop(t);
            break;
        }
      }
      // Then everyone destroys, stops and starts every record at once.
      for (int i = 0; i < kRecords; i++) {
        QorThread *t = recs[(i + w) % kRecords];
        if (QorThreadDestroy(t) >= 0) destroyed[(i + w) % kRecords]++;
        QorThreadStart(t);
        QorThreadStop(t);
        QorThreadSetStop(t);
      }
    });
  }
  for (auto &th : workers) th.join();
  // Stop whatever runs are left until every handle is unknown.
  for (int i = 0; i < kRecords; i++) {
    EXPECT_EQ(destroyed[i].load(), 1) << i;
    EXPECT_TRUE(WaitFor([&] { return QorThreadStop(recs[i]) == -22; }, kWaitMs)) << i;
  }
  cap.Stop();
  for (int i = 0; i < kRecords; i++) {
    EXPECT_EQ(ctxs[i].released.load(), 0) << i;
    EXPECT_EQ(QorObjectPut(set, &ctxs[i], StressRelease), nullptr) << i;
    EXPECT_EQ(ctxs[i].released.load(), 1) << i;
  }
  EXPECT_TRUE(ThreadsBackTo(threads));
  QorObjectSetPut(set);
}

// Many threads each owning a worker thread the way the library's own modules
// do (flags 0, the owner's record as unmanaged context, an inner loop while
// running), destroyed concurrently with stop-then-destroy.
struct Owner {
  QorThread *worker;
  std::atomic<int> iterations{0};
};
int OwnerLoop(QorThread *self, void *c) {
  Owner *o = static_cast<Owner *>(c);
  while (QorThreadIsRunning(self) != 0) {
    o->iterations++;
    usleep(1000);
  }
  return 0;
}

TEST(ThreadStress, OwnersStopAndDestroyTheirWorkers) {
  constexpr int kOwners = 16;
  const int threads = BaselineThreads();
  std::vector<Owner> owners(kOwners);
  for (Owner &o : owners) {
    o.worker = QorThreadCreate("owner", 0, &o, nullptr, nullptr, nullptr, OwnerLoop, nullptr, nullptr);
    ASSERT_EQ(QorThreadStart(o.worker), 0);
  }
  for (Owner &o : owners) ASSERT_TRUE(WaitFor([&] { return o.iterations.load() > 0; }, kWaitMs));
  std::vector<std::thread> closers;
  for (Owner &o : owners) {
    closers.emplace_back([&o] {
      EXPECT_EQ(QorThreadStop(o.worker), 0);
      EXPECT_EQ(QorThreadDestroy(o.worker), 1);
    });
  }
  for (auto &c : closers) c.join();
  EXPECT_TRUE(ThreadsBackTo(threads));
}
