// SPDX-License-Identifier: MIT
// Managed threads, white-box: stored flags, the run-state table, prepared
// scheduling attributes, and failure paths (fault-injection builds).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/alloc.h"
#include "qor/object.h"
#include "qor/thread.h"
#include "support/capture.h"
#include "support/procstat.h"
#include "thread/thread_internal.h"

using qor::ThreadSnapshot;
using qor::ThreadSnapshotOf;
using qortest::CaptureStdout;
using qortest::Count;
using qortest::StdoutCapture;
using qortest::WaitFor;

namespace {

constexpr int kWaitMs = 20000;

ThreadSnapshot Snap(QorThread *t) {
  ThreadSnapshot s;
  EXPECT_TRUE(ThreadSnapshotOf(t, &s));
  return s;
}

// A run that ended by itself may still be dropping its reference: the
// destroy then leaves the release to it.
void DestroyAfterItsRun(QorThread *t) {
  const int d = QorThreadDestroy(t);
  EXPECT_TRUE(d == 1 || d == 0) << d;
  ThreadSnapshot s;
  EXPECT_TRUE(WaitFor([&] { return !ThreadSnapshotOf(t, &s); }, kWaitMs));
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
};
int GateLoop(QorThread *, void *c) {
  Gate *g = static_cast<Gate *>(c);
  g->entered = 1;
  for (int i = 0; i < 4000 && !g->open.load(); i++) usleep(1000);
  return 0;
}

}  // namespace

TEST(ThreadInternal, FlagsWordIsStoredAsDocumented) {
  struct Case {
    uint32_t given;
    int32_t periodMs;
    uint32_t flags;
  };
  const Case cases[] = {
      {QOR_THREAD_PERIODIC | 0, 2, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | 1, 2, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | 5, 5, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | 2000, 2000, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | 2001, 2000, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | 65535, 2000, QOR_THREAD_PERIODIC},
      // The one-shot bits do not exist in periodic mode (bit 0 reads as 1 ms).
      {QOR_THREAD_PERIODIC | QOR_THREAD_ONCE_SELF_RELEASE, 2, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | QOR_THREAD_ONCE | 0x40000000u, 2, QOR_THREAD_PERIODIC},
      {QOR_THREAD_PERIODIC | QOR_THREAD_HIGH_PRIORITY | 5, 5, QOR_THREAD_PERIODIC},
      {0, 2, 0},
      {QOR_THREAD_ONCE_SELF_RELEASE, 2, 1},
      {QOR_THREAD_ONCE, 2, 2},
      {QOR_THREAD_HIGH_PRIORITY | QOR_THREAD_ONCE, 2, 0x10002},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.given);
    QorThread *t = QorThreadCreate("flags", c.given, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ThreadSnapshot s = Snap(t);
    EXPECT_EQ(s.periodMs, c.periodMs);
    EXPECT_EQ(s.flags, c.flags);
    // High priority is tested on the given word, in both modes.
    EXPECT_EQ(s.attrState, (c.given & QOR_THREAD_HIGH_PRIORITY) != 0 ? 2 : 0);
    EXPECT_EQ(QorThreadDestroy(t), 1);
  }
}

TEST(ThreadInternal, RunStateTable) {
  Gate g;
  QorThread *t = QorThreadCreate("states", 0, &g, nullptr, nullptr, nullptr, GateLoop, nullptr, nullptr);
  auto expectState = [&](int running, int stopped, bool tid, const char *what) {
    ThreadSnapshot s = Snap(t);
    EXPECT_EQ(s.running, running) << what;
    EXPECT_EQ(s.stopped, stopped) << what;
    EXPECT_EQ(s.hasTid, tid) << what;
  };
  expectState(0, 1, false, "idle after creation");
  ASSERT_EQ(QorThreadStart(t), 0);
  expectState(1, 0, true, "running");
  ASSERT_TRUE(WaitFor([&] { return g.entered.load() == 1; }, kWaitMs));

  std::thread stopper([&] { EXPECT_EQ(QorThreadStop(t), 0); });
  ASSERT_TRUE(WaitFor([&] { return Snap(t).running == 0; }, kWaitMs));
  expectState(0, 0, true, "stopping, joinable");
  g.open = true;
  stopper.join();
  expectState(0, 1, false, "idle after the run");

  g.open = false;
  g.entered = 0;
  ASSERT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return g.entered.load() == 1; }, kWaitMs));
  EXPECT_EQ(QorThreadSetStop(t), 1);
  expectState(0, 0, false, "stopping, not joinable");
  g.open = true;
  ASSERT_TRUE(WaitFor([&] { return Snap(t).stopped == 1; }, kWaitMs));
  expectState(0, 1, false, "idle after a set-stop");
  DestroyAfterItsRun(t);
  ThreadSnapshot gone;
  EXPECT_FALSE(ThreadSnapshotOf(t, &gone));
}

TEST(ThreadInternal, HighPriorityPreparesExplicitFifoAtTheTopPriority) {
  QorThread *t = QorThreadCreate("rt", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Snap(t).attrState, 0);
  for (int call = 0; call < 2; call++) {
    std::string out = CaptureStdout([&] { EXPECT_EQ(QorThreadSetHighPriority(t), 0); });
    EXPECT_EQ(out, "");
    ThreadSnapshot s = Snap(t);
    EXPECT_EQ(s.attrState, 2);
    EXPECT_EQ(s.attrInherit, PTHREAD_EXPLICIT_SCHED);
    EXPECT_EQ(s.attrPolicy, SCHED_FIFO);
    EXPECT_EQ(s.attrPriority, sched_get_priority_max(SCHED_FIFO));
  }
  EXPECT_EQ(QorThreadDestroy(t), 1);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The library's pthread_attr_setschedpolicy resolves to this one, which
// fails on demand (left out under the sanitizers, which bring their own
// pthread entry points).
namespace {
std::atomic<int> gPolicyError{0};
}  // namespace
extern "C" int pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy) noexcept {
  using Fn = int (*)(pthread_attr_t *, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_attr_setschedpolicy"));
  if (int e = gPolicyError.load()) return e;
  return real(attr, policy);
}

// A refused attribute call is the call's result, and its line names the
// attribute call and the caller (not the helper that prints it).
TEST(ThreadInternal, RefusedAttributeCallPrintsItsNameUnderTheCaller) {
  QorThread *t = QorThreadCreate("rt", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  gPolicyError = ENOTSUP;
  std::string out = CaptureStdout([&] { EXPECT_EQ(QorThreadSetHighPriority(t), ENOTSUP); });
  gPolicyError = 0;
  EXPECT_EQ(qortest::MaskSourceLines(out),
            qortest::PrintedError("QorThreadSetHighPriority", "pthread_attr_setschedpolicy " + std::string(strerror(ENOTSUP))));
  EXPECT_EQ(Snap(t).attrState, 1);  // initialised, not prepared
  EXPECT_EQ(QorThreadDestroy(t), 1);
}
#endif

#ifdef QOR_FAULT_INJECTION

namespace {
std::atomic<int> gCalls{0};
int CountFn(QorThread *, void *) {
  gCalls++;
  return 0;
}

std::atomic<int> gReleased{0};
void CountRelease(void *) { gReleased++; }

}  // namespace

// Every allocation of a creation fails in turn: the creation returns null
// and leaves nothing behind, in particular no context registration.
TEST(ThreadInternal, CreationFailuresLeaveNothingBehind) {
  static int ctx;
  int failures = 0;
  for (long n = 1; n < 20; n++) {
    gReleased = 0;
    qor::FaultInjectFailAt(n);
    QorThread *t =
        QorThreadCreate("oom", 0, &ctx, nullptr, CountRelease, nullptr, CountFn, nullptr, nullptr);
    const long allocations = qor::AllocCount();
    qor::FaultInjectFailAt(0);
    if (t == nullptr) {
      failures++;
      EXPECT_EQ(QorObjectGet(nullptr, &ctx), nullptr) << n;
      continue;
    }
    // (A failed registration of the context itself leaves it unmanaged.)
    EXPECT_EQ(QorThreadDestroy(t), 1);
    EXPECT_EQ(QorObjectGet(nullptr, &ctx), nullptr) << n;
    EXPECT_LE(gReleased.load(), 1);
    if (allocations < n) break;  // every allocation has been failed once
  }
  EXPECT_GE(failures, 2);  // the record and its registration
}

TEST(ThreadInternal, SystemThreadCreationFailureLeavesTheRecordIdle) {
  static int ctx;
  QorObjectSet *set = QorObjectSetNew("test.fail");
  ASSERT_EQ(QorObjectNew(set, &ctx), &ctx);
  gReleased = 0;
  gCalls = 0;
  QorThread *t = QorThreadCreate("fail", QOR_THREAD_ONCE, &ctx, set, CountRelease, nullptr, CountFn, nullptr, nullptr);
  qor::ThreadFailNextCreations(1, EAGAIN);
  EXPECT_EQ(QorThreadStart(t), -EAGAIN);
  ThreadSnapshot s = Snap(t);
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.stopped, 1);
  EXPECT_FALSE(s.hasTid);
  EXPECT_EQ(QorThreadStart(t), 0);
  ASSERT_TRUE(WaitFor([&] { return QorThreadIsStop(t) == 1; }, kWaitMs));
  EXPECT_EQ(gCalls.load(), 1);
  DestroyAfterItsRun(t);
  // The failed start gave back the run's context reference.
  EXPECT_EQ(gReleased.load(), 0);
  EXPECT_EQ(QorObjectPut(set, &ctx, CountRelease), nullptr);
  EXPECT_EQ(gReleased.load(), 1);
  QorObjectSetPut(set);
}

// Prepared real-time attributes that the system refuses for lack of
// privilege or support fall back to default attributes, with one printed
// line per process; any other creation failure is the start's failure.
TEST(ThreadInternal, RefusedRealTimeAttributesFallBackToDefaults) {
  gCalls = 0;
  QorThread *t =
      QorThreadCreate("rtfall", QOR_THREAD_ONCE | QOR_THREAD_HIGH_PRIORITY, nullptr, nullptr, nullptr, nullptr, CountFn,
                      nullptr, nullptr);
  qor::ThreadResetRefusalNotice();
  struct Row {
    int error;
    const char *text;
  };
  const Row refusals[] = {{EPERM, "Operation not permitted"}, {EINVAL, "Invalid argument"},
                          {ENOTSUP, "Operation not supported"}};
  std::string lines;
  for (const Row &row : refusals) {
    SCOPED_TRACE(row.text);
    qor::ThreadFailNextCreations(1, row.error);
    int rc = -1;
    std::string out = CaptureStdout([&] {
      rc = QorThreadStart(t);
      WaitFor([&] { return QorThreadIsStop(t) == 1; }, kWaitMs);
    });
    EXPECT_EQ(rc, 0);
    lines += out;
  }
  EXPECT_EQ(gCalls.load(), 3);
  EXPECT_EQ(Count(lines, "\n"), 1) << lines;
  EXPECT_NE(lines.find("Thread (rtfall) real-time attributes refused: Operation not permitted; default attributes used\n"),
            std::string::npos)
      << lines;
  // Out of resources is no refusal: the start fails as it is, silently.
  qor::ThreadResetRefusalNotice();
  int rc = 0;
  std::string out = CaptureStdout([&] {
    qor::ThreadFailNextCreations(1, EAGAIN);
    rc = QorThreadStart(t);
  });
  EXPECT_EQ(rc, -EAGAIN);
  EXPECT_EQ(out, "");
  EXPECT_EQ(QorThreadIsStop(t), 1);
  EXPECT_EQ(gCalls.load(), 3);
  DestroyAfterItsRun(t);
}

// A function that set-stops its own run (a loop callback reused as a
// one-shot, say) before the caller's stop looks is not joined by that stop;
// the call must still wait for it, since the caller takes its context back
// when the call returns.
TEST(ThreadInternal, SimpleRunningWaitsForARunThatSetStopsItself) {
  static std::atomic<int> finished;
  finished = 0;
  qor::RunnerPauseBeforeStop(100000);
  const int rc = QorThreadSimpleRunning("setstop", nullptr, nullptr, nullptr, [](QorThread *self, void *) {
    QorThreadSetStop(self);
    usleep(300000);
    finished = 1;
    return 0;
  });
  qor::RunnerPauseBeforeStop(0);
  EXPECT_EQ(finished.load(), 1) << "the call returned while the function ran";
  EXPECT_EQ(rc, -22);
}

TEST(ThreadInternal, RunnersReportFailedStarts) {
  // SimpleRunning: one report; the never-run record is released by its
  // closing destroy.
  gCalls = 0;
  qor::ThreadFailNextCreations(1, EAGAIN);
  int rc = 0;
  std::string out = CaptureStdout([&] { rc = QorThreadSimpleRunning("r", nullptr, nullptr, nullptr, CountFn); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(gCalls.load(), 0);
  EXPECT_EQ(Count(out, "QorThreadStart -11 \n"), 1) << out;

  // Detach: the first failure is retried silently.
  qor::ThreadFailNextCreations(2, EAGAIN);
  QorThread *t = nullptr;
  out = CaptureStdout([&] { t = QorThreadSimpleRunningDetach("d", nullptr, nullptr, nullptr, CountFn); });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Count(out, "QorThreadStart -11 \n"), 1) << out;
  ASSERT_TRUE(WaitFor([&] { return gCalls.load() == 1; }, kWaitMs));

  // Five failures: three reports, and the idle record is the caller's.
  qor::ThreadFailNextCreations(5, EAGAIN);
  out = CaptureStdout([&] { t = QorThreadSimpleRunningDetach("d", nullptr, nullptr, nullptr, CountFn); });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Count(out, "QorThreadStart -11 \n"), 3) << out;
  EXPECT_EQ(QorThreadIsStop(t), 1);
  EXPECT_EQ(QorThreadDestroy(t), 1);
  EXPECT_EQ(gCalls.load(), 1);

  // Creation failure.
  qor::FaultInjectFailAt(1);
  out = CaptureStdout([&] {
    EXPECT_EQ(QorThreadSimpleRunning("r", nullptr, nullptr, nullptr, CountFn), -22);
    qor::FaultInjectFailAt(1);
    EXPECT_EQ(QorThreadSimpleRunningDetach("d", nullptr, nullptr, nullptr, CountFn), nullptr);
  });
  qor::FaultInjectFailAt(0);
  EXPECT_EQ(Count(out, "QorThreadCreate Failed\n"), 2) << out;
}

#endif  // QOR_FAULT_INJECTION


// A record destroyed while another call still holds it is alive but
// retired: a start is refused as for an unknown handle (the run would have
// nobody to stop it), and so is a new context (the caller's handed-over
// reference stays the caller's).  The last reference then releases it.
TEST(ThreadInternal, ADestroyedRecordStillHeldRefusesStartAndContext) {
  static int newCtx;
  int released = 0;
  QorThread *t = QorThreadCreate("retired", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  {
    qor::ThreadRef hold(t);
    ASSERT_TRUE(hold);
    EXPECT_EQ(QorThreadDestroy(t), 0);
    std::string out = CaptureStdout([&] { EXPECT_EQ(QorThreadStart(t), -EINVAL); });
    EXPECT_EQ(Count(out, "]Start Error!\n"), 1) << out;
    EXPECT_EQ(QorThreadSetContext(t, &newCtx, nullptr, [](void *) {}), -EINVAL);
    EXPECT_EQ(QorThreadDestroy(t), -EINVAL);
    ThreadSnapshot s;
    EXPECT_TRUE(ThreadSnapshotOf(t, &s));
    EXPECT_EQ(s.stopped, 1);
    released = hold.Drop() ? 1 : 0;
  }
  EXPECT_EQ(released, 1);
  ThreadSnapshot s;
  EXPECT_FALSE(ThreadSnapshotOf(t, &s));
}

#ifdef QOR_FAULT_INJECTION
// The destroy's claim and the record's retirement are one critical
// section: a start that comes right after the claim (here, while the
// destroy is held just after it) waits for the retirement and is refused.
// A start let in between would launch a run with nobody to stop it.  The
// destroyer shares the starter's processor at the lowest priority, so that
// wherever it let go of the record's lock before retiring it, the woken
// start would take the lock first.
TEST(ThreadInternal, AStartRightAfterTheDestroyClaimIsRefused) {
  static std::atomic<bool> claimed;
  static std::atomic<bool> tried;
  claimed = false;
  tried = false;
  qor::ThreadAfterDestroyClaim([] {
    claimed = true;
    // Held until the start has been tried, or long enough for it to have
    // been blocked (as it is when the claim holds the record's lock).
    for (int ms = 0; ms < 300 && !tried.load(); ms++) usleep(1000);
  });
  QorThread *t = QorThreadCreate("claimed", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  std::atomic<int> destroyed{-100};
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = sched_getcpu();
  CPU_SET(cpu >= 0 ? cpu : 0, &one);
  cpu_set_t all;
  const bool pinned = pthread_getaffinity_np(pthread_self(), sizeof(all), &all) == 0 &&
                      pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
  std::thread destroyer([&] {
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    sched_param idle;
    memset(&idle, 0, sizeof(idle));
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);  // best effort
    destroyed = QorThreadDestroy(t);
  });
  ASSERT_TRUE(WaitFor([&] { return claimed.load(); }, kWaitMs));
  qor::ThreadAfterDestroyClaim(nullptr);
  int started = 1;
  std::string out = CaptureStdout([&] { started = QorThreadStart(t); });
  tried = true;
  destroyer.join();
  if (pinned) pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
  EXPECT_EQ(started, -EINVAL) << "a run was started on a record whose destroy was claimed";
  EXPECT_EQ(Count(out, "]Start Error!\n"), 1) << out;
  if (started == 0) {
    QorThreadStop(t);  // the run holds the record: end it
  } else {
    // The start's own reference may have been the last: either call
    // released the record.
    EXPECT_TRUE(destroyed.load() == 1 || destroyed.load() == 0) << destroyed.load();
    ThreadSnapshot s;
    EXPECT_FALSE(ThreadSnapshotOf(t, &s));
  }
}
#endif

// A record restarted for years passes 2^32 runs: the run sequence that
// tells a stop which run it waits for, and a wait for the run's end which
// run has let go of its context, wraps; every stop and every wait still
// waits for its own run, never for ever.  Started just below the wrap.
// Set-stopped runs are waited for with QorThreadWaitEnd (the stop finds
// nothing to stop), and may still hold their record reference a moment
// after their let-go.
TEST(ThreadInternal, RunSequenceWrapsWithoutLosingAStop) {
  QorObjectSet *set = QorObjectSetNew("wrap.ctx");
  ASSERT_NE(set, nullptr);
  static int ctx;
  ASSERT_EQ(QorObjectNew(set, &ctx), &ctx);
  static std::atomic<int> released{0};
  static std::atomic<int> exits{0};
  QorThread *t = QorThreadCreate(
      "wrap", 0, &ctx, set, [](void *) { released++; }, nullptr, [](QorThread *, void *) { return 0; },
      [](QorThread *, void *) {
        usleep(5000);  // the stop or wait must wait for this and for the let-go after it
        exits++;
        return 0;
      },
      nullptr);
  ASSERT_NE(t, nullptr);
  t->lock.Lock();
  t->runSeq = UINT32_MAX - 2;
  t->releasedSeq = t->runSeq;
  t->lock.Unlock();
  for (int k = 0; k < 6; k++) {
    ASSERT_EQ(QorThreadStart(t), 0) << k;
    if (k % 2 != 0) {
      EXPECT_EQ(QorThreadSetStop(t), 1);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QorThreadStop(t), 0);
    if (k % 2 != 0) {
      EXPECT_EQ(QorThreadWaitEnd(t), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << k;
    EXPECT_EQ(exits.load(), k + 1);
    EXPECT_EQ(Snap(t).stopped, 1) << k;
    t->lock.Lock();
    EXPECT_EQ(t->releasedSeq, t->runSeq) << k;  // the run let go of the context
    t->lock.Unlock();
  }
  t->lock.Lock();
  EXPECT_EQ(t->runSeq, 3u);  // wrapped
  t->lock.Unlock();
  QorObjectPut(set, &ctx, nullptr);
  DestroyAfterItsRun(t);
  EXPECT_EQ(released.load(), 1);  // by the destroy: every run had let go of it
  QorObjectSetPut(set);
}
