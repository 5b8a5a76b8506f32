// SPDX-License-Identifier: MIT
// The C++ layer's own logic: ownership transfer of the owners, the order in
// which owners give back handles and callables, the thread trampolines and
// the lifetime of the callables they call, the chrono conversions, the
// configuration range and the typed hash map.  The C behaviour underneath is
// tested by the families' own suites.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.hpp"
#include "support/build.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/procstat.h"

using qortest::ReadFile;
using qortest::Ptr;
using qortest::MsSince;
using namespace std::chrono_literals;
using qortest::CaptureStdout;
using qortest::Count;
using qortest::MaskTime;
using qortest::StressDivisor;
using qortest::WaitFor;
using qortest::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

// A scratch directory for this run, removed at exit.
const qortest::TempDir &RunDir() {
  static const qortest::TempDir dir;
  return dir;
}

std::string UniquePath(const char *stem) {
  static std::atomic<int> n{0};
  return RunDir().File(std::string(stem) + "-" + std::to_string(n.fetch_add(1)));
}

// Counts its live instances, so a test sees when the copy a callable
// captured has been destroyed.
class Tracker {
 public:
  explicit Tracker(std::atomic<int> *live) : live_(live) { live_->fetch_add(1); }
  Tracker(const Tracker &o) : live_(o.live_) { live_->fetch_add(1); }
  Tracker(Tracker &&o) noexcept : live_(o.live_) { live_->fetch_add(1); }
  Tracker &operator=(const Tracker &) = delete;
  ~Tracker() { live_->fetch_sub(1); }

 private:
  std::atomic<int> *live_;
};

// The delay shim (tests/delayshim) is preloaded by ctest; AddressSanitizer
// would refuse a library loaded before its own runtime.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "verify_asan_link_order=0";
}
#endif

// Sleeps of the delay shim around `call` while in scope; nothing when the
// shim is not loaded (the tests then land in their windows less often).
class ShimDelay {
 public:
  ShimDelay(const char *call, long us) : call_(call) { Set(us); }
  ~ShimDelay() { Set(0); }
  ShimDelay(const ShimDelay &) = delete;
  ShimDelay &operator=(const ShimDelay &) = delete;

 private:
  void Set(long us) {
    using SetFn = int (*)(const char *, long);
    auto set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "qor_delay_shim_set"));
    if (set != nullptr) set(call_, us);
  }
  const char *call_;
};

// Adds one to a counter in its owner's scope when destroyed (a moved-from
// guard adds nothing): a callable's capture that says when it went.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::atomic<int> *touches) : touches_(touches) {}
  ScopeGuard(ScopeGuard &&o) noexcept : touches_(o.touches_) { o.touches_ = nullptr; }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (touches_ != nullptr) (*touches_)++;
  }

 private:
  std::atomic<int> *touches_;
};

// ---------------------------------------------------------------------------
// Ownership, the same for every registered handle family
// ---------------------------------------------------------------------------

// Per family: how to make an owner, whether a raw handle is still
// registered (validated by the library, so asking about a stale one is
// safe), and the family's C destroy.
template <class Owner>
struct Family;

template <>
struct Family<qor::MessageQueue> {
  static qor::MessageQueue Make() { return qor::MessageQueue::Create("cxx"); }
  static bool Live(QorMessageQueue *q) {
    if (QorMessageQueueSendMsg(q, 7) != 0) return false;
    uintptr_t m = 0;
    QorMessageQueueReceiveMsg(q, &m, 0);
    return true;
  }
  static int Destroy(QorMessageQueue *q) { return QorMessageQueueDestroy(q); }
};

template <>
struct Family<qor::CacheBuffer> {
  static qor::CacheBuffer Make() { return qor::CacheBuffer::Create(64); }
  static bool Live(QorCacheBuffer *b) { return QorCacheBufferGetSize(b) == 64; }
  static int Destroy(QorCacheBuffer *b) { return QorCacheBufferDestroy(b); }
};

template <>
struct Family<qor::Thread> {
  static qor::Thread Make() {
    return qor::Thread::Create("cxx", [] {});
  }
  static bool Live(QorThread *t) { return QorThreadStop(t) == 0; }
  static int Destroy(QorThread *t) { return QorThreadDestroy(t); }
};

template <>
struct Family<qor::AsyncFile> {
  static qor::AsyncFile Make() { return qor::AsyncFile::Create(UniquePath("own").c_str(), QOR_ASYNC_FILE_WRITE); }
  static bool Live(QorAsyncFile *f) { return QorAsyncFileWrite(f, "", 0) == 0; }
  static int Destroy(QorAsyncFile *f) { return QorAsyncFileDestroy(f); }
};

template <>
struct Family<qor::AsyncLog> {
  static qor::AsyncLog Make() { return qor::AsyncLog::Create(UniquePath("log").c_str()); }
  static bool Live(QorAsyncFile *f) { return QorAsyncFileWrite(f, "", 0) == 0; }
  static int Destroy(QorAsyncFile *f) { return QorAsyncLogDestroy(f); }
};

template <class Owner>
class OwnershipTest : public ::testing::Test {
 protected:
  using F = Family<Owner>;
  // Owners print their create and release lines; keep the test output
  // readable.
  void SetUp() override { capture_ = std::make_unique<qortest::StdoutCapture>(); }
  void TearDown() override { capture_->Stop(); }
  std::unique_ptr<qortest::StdoutCapture> capture_;
};

using OwnerTypes = ::testing::Types<qor::MessageQueue, qor::CacheBuffer, qor::Thread, qor::AsyncFile, qor::AsyncLog>;
TYPED_TEST_SUITE(OwnershipTest, OwnerTypes);

TYPED_TEST(OwnershipTest, MoveConstructionTransfersTheHandle) {
  using F = typename TestFixture::F;
  TypeParam a = F::Make();
  ASSERT_TRUE(a);
  auto *raw = a.get();
  TypeParam b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(F::Live(raw));
  { TypeParam sink(std::move(b)); }  // the last owner's destructor destroys it
  EXPECT_FALSE(b);
  EXPECT_FALSE(F::Live(raw));
}

TYPED_TEST(OwnershipTest, MoveAssignmentDestroysTheOldHandleFirst) {
  using F = typename TestFixture::F;
  TypeParam a = F::Make();
  TypeParam b = F::Make();
  auto *rawA = a.get();
  auto *rawB = b.get();
  a = std::move(b);
  EXPECT_FALSE(F::Live(rawA));
  EXPECT_TRUE(F::Live(rawB));
  EXPECT_EQ(a.get(), rawB);
  EXPECT_FALSE(b);
  TypeParam &alias = a;
  a = std::move(alias);  // self-assignment keeps the handle
  EXPECT_EQ(a.get(), rawB);
  EXPECT_TRUE(F::Live(rawB));
}

TYPED_TEST(OwnershipTest, ReleaseHandsTheCreationReferenceToTheCaller) {
  using F = typename TestFixture::F;
  auto *raw = [] {
    TypeParam a = F::Make();
    auto *h = a.release();
    EXPECT_FALSE(a);
    return h;
  }();
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(F::Live(raw));  // the owner's destructor left it alone
  F::Destroy(raw);
  EXPECT_FALSE(F::Live(raw));

  // And back: an owner adopts a handle made through the C API.
  TypeParam again = F::Make();
  auto *h = again.release();
  {
    TypeParam adopted(h);
    EXPECT_EQ(adopted.get(), h);
  }
  EXPECT_FALSE(F::Live(h));
}

TYPED_TEST(OwnershipTest, ResetDestroysNowAndEmptyOwnersDoNothing) {
  using F = typename TestFixture::F;
  TypeParam empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_EQ(empty.release(), nullptr);
  EXPECT_EQ(empty.reset(), 0);

  TypeParam a = F::Make();
  auto *raw = a.get();
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_FALSE(F::Live(raw));
}

TYPED_TEST(OwnershipTest, ResetToTheOwnedHandleKeepsIt) {
  using F = typename TestFixture::F;
  TypeParam a = F::Make();
  auto *raw = a.get();
  EXPECT_EQ(a.reset(raw), 0);  // nothing was destroyed
  EXPECT_EQ(a.get(), raw);
  EXPECT_TRUE(F::Live(raw));
}

TEST(Ownership, ResetReportsTheFamilysDestroyResult) {
  // A queue held by a receiver in progress lives on: its destroy says 1.
  qor::MessageQueue q;
  CaptureStdout([&] { q = qor::MessageQueue::Create("held"); });
  QorMessageQueue *raw = q.get();  // the receiver uses the handle while q is reset
  std::atomic<bool> inside{false};
  std::thread receiver([&] {
    uintptr_t m = 0;
    inside = true;
    QorMessageQueueReceiveMsg(raw, &m, 1000);
  });
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }, 5000));
  std::this_thread::sleep_for(100ms);  // the receiver is now waiting inside
  std::string atReset = CaptureStdout([&] { EXPECT_EQ(q.reset(), 1); });
  std::string atReturn = CaptureStdout([&] { receiver.join(); });
  EXPECT_EQ(Count(atReset, "release"), 0);
  EXPECT_EQ(Count(atReturn, "release " + Ptr(raw)), 1);  // released by the receiver's return
}

TEST(Ownership, ServerAndClientAreDestroyedExactlyOnce) {
  QorNetServer *rawServer = nullptr;
  QorNetServerClient *rawClient = nullptr;
  std::string out = CaptureStdout([&] {
    qor::Server s = qor::Server::Create("127.0.0.1", 0, 2);
    ASSERT_TRUE(s);
    rawServer = s.get();
    qor::Server moved(std::move(s));
    qor::Server other;
    other = std::move(moved);

    qor::ServerClient c = qor::ServerClient::Create("10.0.0.2", "127.0.0.1", 80, 1234);
    ASSERT_TRUE(c);
    rawClient = c.get();
    qor::ServerClient c2 = std::move(c);
    c2.reset();
    EXPECT_FALSE(qor::Server::Create("", 0, 2));
    EXPECT_FALSE(qor::ServerClient::Create("", "127.0.0.1", 80, 1));
  });
  for (const void *p : {static_cast<const void *>(rawServer), static_cast<const void *>(rawClient)}) {
    const std::string ip = p == rawServer ? "127.0.0.1" : "10.0.0.2";
    const size_t created = out.find("create " + Ptr(p) + " ip " + ip);
    const size_t released = out.find("release " + Ptr(p) + " ip " + ip);
    ASSERT_NE(created, std::string::npos) << out;
    ASSERT_NE(released, std::string::npos) << out;
    EXPECT_LT(created, released);
    EXPECT_EQ(Count(out, "release " + Ptr(p) + " "), 1) << out;
  }
  // The client was destroyed by reset(), before the server's scope ended.
  EXPECT_LT(out.find("release " + Ptr(rawClient)), out.find("release " + Ptr(rawServer)));
}

// ---------------------------------------------------------------------------
// Threads: trampolines and the lifetime of the callables
// ---------------------------------------------------------------------------

class Events {
 public:
  void Add(const std::string &e) {
    std::lock_guard<std::mutex> l(mu_);
    list_.push_back(e);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

TEST(ThreadCallables, EveryCallbackFormReachesItsCallable) {
  Events ev;
  std::atomic<QorThread *> seen{nullptr};
  int loops = 0;  // only touched by the run
  qor::Thread t = qor::Thread::Create(
      "forms", [&] { ev.Add("init"); },  // no argument, no result
      [&](qor::ThreadView self) {        // the view, an int result
        seen = self.get();
        ev.Add("loop");
        if (++loops == 3) self.SetStop();
        return 0;
      },
      [&](qor::ThreadView self) { ev.Add(self.get() == seen.load() ? "exit" : "exit-wrong-view"); });
  ASSERT_TRUE(t);
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 5; }, 10000));
  EXPECT_EQ(seen.load(), t.get());
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"init", "loop", "loop", "loop", "exit"}));
}

TEST(ThreadCallables, ErrorCallableGetsCodeAndValueAndCanEndTheRun) {
  // Both forms of the error callable: (code, value) and (const ThreadError &).
  for (bool withErrorInfo : {false, true}) {
    Events ev;
    auto loop = [] { return -5; };
    auto exit = [&] { ev.Add("exit"); };
    auto record = [&](int code, int value) {
      ev.Add("error " + std::to_string(code) + " " + std::to_string(value));
      return -1;  // end the run
    };
    qor::Thread t = withErrorInfo ? qor::Thread::Create("err", nullptr, loop, exit,
                                                   [&](const qor::ThreadError &e) { return record(e.code, e.value); })
                             : qor::Thread::Create("err", nullptr, loop, exit, record);
    ASSERT_TRUE(t);
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 2; }, 10000)) << withErrorInfo;
    EXPECT_EQ(ev.Get(), (std::vector<std::string>{"error " + std::to_string(QOR_THREAD_ERROR_LOOP) + " -5", "exit"}));
    EXPECT_TRUE(WaitFor([&] { return t.IsStopped(); }, 10000));
  }
}

// The error callable runs with the record's lock held: it is given what it
// can use (code, value and the name, read before the lock) instead of a view
// whose every call would take that lock and hang the run.
TEST(ThreadCallables, ErrorCallableIsToldTheNameWithoutAskingTheRecord) {
  for (const char *given : {"errview", "", "a-name-longer-than-11"}) {
    std::string seen;
    qor::Thread t = qor::Thread::Create(given, nullptr, [] { return -5; }, nullptr, [&](const qor::ThreadError &e) {
      seen = e.name;
      return -1;
    });
    ASSERT_TRUE(t);
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return t.IsStopped(); }, 10000));
    std::string recordName;
    CaptureStdout([&] { recordName = std::string(t.Name().c_str()); });
    EXPECT_EQ(seen, recordName) << given;
  }
}

TEST(ThreadCallables, MoveOnlyCapturesAreAccepted) {
  auto payload = std::make_unique<int>(41);
  std::atomic<int> got{0};
  qor::Thread t =
      qor::Thread::Create(qor::ThreadOptions("moveonly").Once(), [p = std::move(payload), &got] { got = *p + 1; });
  ASSERT_TRUE(t);
  ASSERT_EQ(t.Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return got.load() == 42; }, 10000));
}

TEST(ThreadCallables, CallableDiesWithTheIdleRecord) {
  std::atomic<int> live{0};
  {
    qor::Thread t = qor::Thread::Create("idle", [tr = Tracker(&live)] {});
    ASSERT_TRUE(t);
    EXPECT_EQ(live.load(), 1);  // the one copy in the record
    qor::Thread moved = std::move(t);
    EXPECT_EQ(live.load(), 1);  // moving the owner moves no callable
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(ThreadCallables, DestroyingTheOwnerStopsTheRunBeforeTheCallableGoes) {
  std::atomic<int> live{0};
  std::atomic<int> loops{0};
  qor::Thread t = qor::Thread::Create("stopme", [tr = Tracker(&live), &loops] { loops++; });
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return loops.load() > 2; }, 10000));
  t.reset();
  // reset() waited for the run's end, then released the record and with it
  // the callable: nothing runs any more.
  EXPECT_EQ(live.load(), 0);
  const int after = loops.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(loops.load(), after);
}

TEST(ThreadCallables, CallableOutlivesACDestroyUntilTheRunEnds) {
  std::atomic<int> live{0};
  std::atomic<int> loops{0};
  qor::Thread t = qor::Thread::Create("outlive", [tr = Tracker(&live), &loops] { loops++; });
  ASSERT_EQ(t.Start(), 0);
  QorThread *raw = t.release();
  // The run still holds the record, and the record its callable.
  EXPECT_EQ(QorThreadDestroy(raw), 0);
  const int before = loops.load();
  ASSERT_TRUE(WaitFor([&] { return loops.load() > before + 2; }, 10000));
  EXPECT_EQ(live.load(), 1);
  QorThreadSetStop(raw);
  // The run's end drops the last references, on the run's own thread.
  EXPECT_TRUE(WaitFor([&] { return live.load() == 0; }, 10000));
}

TEST(ThreadCallables, RestartedRunsShareOneCallable) {
  std::atomic<int> live{0};
  std::atomic<int> inits{0};
  std::atomic<int> loops{0};
  qor::Thread t = qor::Thread::Create(
      "restart", [&inits, tr = Tracker(&live)] { inits++; }, [&loops] { loops++; }, nullptr);
  for (int run = 1; run <= 3; run++) {
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return loops.load() >= run; }, 10000));
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(inits.load(), run);
    EXPECT_EQ(live.load(), 1);
  }
  t.reset();
  EXPECT_EQ(live.load(), 0);
}

TEST(ThreadCallables, ViewAndOwnerQueries) {
  qor::Thread t = qor::Thread::Create("queries", [](qor::ThreadView self) {
    while (self.IsRunning()) std::this_thread::sleep_for(1ms);  // an inner loop, as the library's own threads do
  });
  EXPECT_TRUE(t.IsStopped());
  EXPECT_FALSE(t.IsRunning());
  ASSERT_EQ(t.Start(), 0);
  EXPECT_TRUE(t.IsRunning());
  std::string name;
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(t.Start(), -16);  // busy
    name = t.Name();
  });
  EXPECT_EQ(Count(out, "Busy"), 1);
  EXPECT_EQ(name, "queries");
  EXPECT_EQ(qor::ThreadOptions("0123456789abcdef").Name(), "0123456789a");  // as the record keeps it
  EXPECT_TRUE(t.SetStop());
  EXPECT_TRUE(WaitFor([&] { return t.IsStopped(); }, 10000));

  qor::Thread empty;
  CaptureStdout([&] { EXPECT_EQ(empty.Start(), -22); });
  EXPECT_EQ(empty.Stop(), -22);
  EXPECT_TRUE(empty.IsStopped());
  EXPECT_FALSE(empty.View().IsRunning());
}

// Whatever ends a run, the owner's destructor returns only when the run has
// let go of its callables: after it, nothing touches the owner's scope (a
// late touch is a stack use after scope for ASan, and a wrong count here).
// The shim keeps the run's end slow where it detaches its thread, and again
// right after each announcement it makes (the run's end, then its let-go
// of the context: an owner woken by a let-go announced before the
// references were dropped would get ahead of the drop), and the callables
// sleep after a stop request, so that every case lands in the window.
TEST(ThreadLifetime, NoRunOutlivesItsOwnerWhateverStoppedIt) {
  ShimDelay delay("pthread_detach", 50000);
  ShimDelay announce("pthread_cond_broadcast", 50000);
  enum class End { SetStopInLoop, SetStopByOwner, OneShot, ErrorCallable };
  const struct {
    const char *what;
    End end;
  } cases[] = {
      {"set-stop from the loop", End::SetStopInLoop},
      {"set-stop from the owner", End::SetStopByOwner},
      {"one-shot run", End::OneShot},
      {"ended by the error callable", End::ErrorCallable},
  };
  for (const auto &c : cases) {
    int atDestroy = -1;
    {
      std::atomic<int> touches{0};  // the owner's scope
      {
        std::atomic<bool> inside{false};
        auto loop = [&, first = true, g = ScopeGuard(&touches)](qor::ThreadView self) mutable {
          if (!first) return 0;
          first = false;
          if (c.end == End::SetStopInLoop) self.SetStop();
          inside = true;
          if (c.end == End::SetStopInLoop || c.end == End::SetStopByOwner) std::this_thread::sleep_for(20ms);
          touches++;
          return c.end == End::ErrorCallable ? -1 : 0;
        };
        qor::ThreadOptions options("lifetime");
        if (c.end == End::OneShot) options.Once();
        qor::Thread t = qor::Thread::Create(
            options, nullptr, std::move(loop), [&] { touches++; }, [](int, int) { return -1; });
        ASSERT_TRUE(t);
        ASSERT_EQ(t.Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return inside.load(); }, 10000));
        if (c.end == End::SetStopByOwner) {
          EXPECT_TRUE(t.SetStop());
        }
        if (c.end == End::OneShot || c.end == End::ErrorCallable) {
          ASSERT_TRUE(WaitFor([&] { return t.IsStopped(); }, 10000));  // ended on its own
        }
      }  // ~Thread
      atDestroy = touches.load();
    }
    std::this_thread::sleep_for(100ms);  // a run left behind would touch the scope now
    EXPECT_EQ(atDestroy, 3) << c.what;   // loop, exit and the loop's guard
  }
}

TEST(ThreadLifetime, OwnerDestroyedFromItsOwnRunOnlyRequestsTheStop) {
  std::atomic<int> live{0};
  std::atomic<bool> done{false};
  qor::Thread t;
  t = qor::Thread::Create("selfreset", [&, tr = Tracker(&live)] {
    t.reset();  // cannot wait for its own run: the record goes when it ends
    done = true;
  });
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return live.load() == 0; }, 10000));
}

// A null function pointer or an empty std::function is no callable: the
// slot stays empty instead of a call through address 0.
TEST(NullCallables, AreTreatedAsAbsent) {
  int (*nullLoop)(qor::ThreadView) = nullptr;
  const std::function<void()> noInit, noExit;
  const std::function<int(int, int)> noError;
  std::atomic<int> loops{0};
  qor::Thread t = qor::Thread::Create(
      "nulls", noInit, [&] { return ++loops > 0 ? -1 : 0; }, noExit, noError);  // a failing loop, no error callable
  ASSERT_TRUE(t);
  ASSERT_EQ(t.Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return loops.load() >= 3; }, 10000));
  EXPECT_EQ(t.Stop(), 0);
  qor::Thread idle = qor::Thread::Create("nullloop", nullLoop);
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle.Start(), 0);  // paces without a loop callable until stopped
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(idle.Stop(), 0);
  EXPECT_EQ(qor::RunOnce("nullonce", nullLoop), -EINVAL);
  EXPECT_EQ(qor::RunDetached("nulldet", std::function<void()>()), -EINVAL);

  void (*nullRelease)(int *) = nullptr;
  int a = 1;
  qor::HashMap<int> maps[] = {qor::HashMap<int>::Create(nullRelease),
                              qor::HashMap<int>::Create(std::function<void(int *)>())};
  for (auto &m : maps) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m.Put("a", &a), 0);
    EXPECT_EQ(m.Clear(), 0);  // nothing to release the value with
    EXPECT_EQ(m.Put("b", &a), 0);
    CaptureStdout([&] { m.reset(); });  // the destroy's line, no call
    EXPECT_EQ(m.ForEach(nullRelease), QOR_HASHMAP_INVALID);
  }
  qor::HashMap<int> visited = qor::HashMap<int>::Create();
  visited.Put("a", &a);
  EXPECT_EQ(visited.ForEach(nullRelease), QOR_HASHMAP_INVALID);
  visited.RemoveAll();

  // Asynchronous files: keep the buffer full so that the worker notifies.
  void (*nullNotify)(const void *, int) = nullptr;
  const std::string block(300 * 1024, 'x');
  CaptureStdout([&] {
    qor::AsyncFile f = qor::AsyncFile::Create(UniquePath("nullnotify").c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024,
                                              nullNotify, std::function<void(std::string_view)>());
    ASSERT_TRUE(f);
    const auto t0 = Clock::now();
    while (MsSince(t0) < 200) {
      f.Write(block);
      std::this_thread::sleep_for(2ms);
    }
  });
}

// Nor is one a log handler: it installs nothing, so the lines still print
// instead of being handed to address 0 (or to an empty std::function).
TEST(NullCallables, InstallNoLogHandler) {
  qor::Thread t = qor::Thread::Create("nulllog", [] {});
  ASSERT_TRUE(t);
  void (*nullHandler)(const QorLogRecord &) = nullptr;
  const std::function<void(const QorLogRecord &)> noHandler;
  std::string out = CaptureStdout([&] {
    qor::LogHandler byPointer(nullHandler);
    ASSERT_FALSE(byPointer);
    qor::LogHandler byFunction(noHandler);
    ASSERT_FALSE(byFunction);
    qor::LogHandler byNullptr(nullptr);
    ASSERT_FALSE(byNullptr);
    (void)t.Name();  // prints one ERROR line
  });
  EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
}

// Plain functions, named without '&', are callables in every slot: a
// function can never be null, so the null test must not compare one.
std::atomic<int> gPlainCalls{0};
void PlainLoop() { gPlainCalls++; }
int PlainInit(qor::ThreadView) { return 0; }
int PlainError(int, int) { return -1; }
void PlainNotify(std::string_view) {}
void PlainRelease(int *) { gPlainCalls++; }
int PlainVisit(int *) { return 5; }

TEST(PlainFunctions, AreCallablesInEverySlot) {
  gPlainCalls = 0;
  qor::Thread t = qor::Thread::Create(qor::ThreadOptions("plain").Once(), PlainInit, PlainLoop, PlainLoop, PlainError);
  ASSERT_TRUE(t);
  ASSERT_EQ(t.Start(), 0);
  EXPECT_TRUE(WaitFor([] { return gPlainCalls.load() >= 2; }, 10000));  // the loop, then the exit
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(qor::RunOnce("plainonce", PlainLoop), 0);
  EXPECT_EQ(gPlainCalls.load(), 3);

  int a = 1;
  qor::HashMap<int> m = qor::HashMap<int>::Create(PlainRelease);
  ASSERT_TRUE(m);
  ASSERT_EQ(m.Put("a", &a), 0);
  EXPECT_EQ(m.ForEach(PlainVisit), 5);
  EXPECT_EQ(m.Clear(), 0);
  EXPECT_EQ(gPlainCalls.load(), 4);

  CaptureStdout([] {
    qor::AsyncFile f =
        qor::AsyncFile::Create(UniquePath("plainnotify").c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024, PlainNotify, PlainNotify);
    EXPECT_TRUE(f);
  });
}

TEST(ThreadOptions, FlagsWordFromChronoPeriods) {
  struct Case {
    const char *what;
    qor::ThreadOptions options;
    bool valid;
    uint32_t flags;  // what they were before a refused period
  };
  const Case cases[] = {
      {"default", qor::ThreadOptions(), true, 0u},
      {"once", qor::ThreadOptions().Once(), true, QOR_THREAD_ONCE},
      {"high priority", qor::ThreadOptions().HighPriority(), true, QOR_THREAD_HIGH_PRIORITY},
      {"5 ms", qor::ThreadOptions().Periodic(5ms), true, QOR_THREAD_PERIODIC | 5u},
      {"1 s", qor::ThreadOptions().Periodic(1s), true, QOR_THREAD_PERIODIC | 1000u},
      {"2 ms", qor::ThreadOptions().Periodic(2ms), true, QOR_THREAD_PERIODIC | 2u},
      {"2 s", qor::ThreadOptions().Periodic(2s), true, QOR_THREAD_PERIODIC | 2000u},
      {"2.4 ms rounds down", qor::ThreadOptions().Periodic(2400us), true, QOR_THREAD_PERIODIC | 2u},
      {"2.6 ms rounds up", qor::ThreadOptions().Periodic(2600us), true, QOR_THREAD_PERIODIC | 3u},
      // Outside 2 ms to 2 s: refused, never silently clamped.
      {"below 2 ms", qor::ThreadOptions().Periodic(1999us), false, 0u},
      {"zero", qor::ThreadOptions().Periodic(0ms), false, 0u},
      {"negative", qor::ThreadOptions().Once().Periodic(-3s), false, QOR_THREAD_ONCE},
      {"5 s", qor::ThreadOptions().Periodic(5s), false, 0u},
      {"just above 2 s", qor::ThreadOptions().Periodic(2001ms), false, 0u},
      {"65536 ms", qor::ThreadOptions().Periodic(65536ms), false, 0u},
      {"hours::max", qor::ThreadOptions().Periodic(std::chrono::hours::max()), false, 0u},
      {"NaN", qor::ThreadOptions().Periodic(std::chrono::duration<double>(std::nan(""))), false, 0u},
      {"periodic drops once", qor::ThreadOptions().Once().Periodic(10ms), true, QOR_THREAD_PERIODIC | 10u},
      {"periodic keeps high priority", qor::ThreadOptions().HighPriority().Periodic(10ms), true,
       QOR_THREAD_PERIODIC | QOR_THREAD_HIGH_PRIORITY | 10u},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.options.IsValid(), c.valid) << c.what;
    EXPECT_EQ(c.options.Flags(), c.flags) << c.what;
  }
  // Refused options make no thread, and keep no callable.
  std::atomic<int> live{0};
  EXPECT_FALSE(qor::Thread::Create(qor::ThreadOptions("slow").Periodic(5s), [tr = Tracker(&live)] {}));
  EXPECT_EQ(live.load(), 0);
}

// The 20 ms period reaches the record: every iteration starts on its own
// deadline, base + k x 20 ms, never ahead of it and at the median of the
// last ten no more than 5 ms late, which a period a millisecond off either
// way misses within the twenty iterations.  That the pacing does not drift
// is the C suite's (ThreadPacing.PeriodicDeadlinesDoNotDrift).
TEST(ThreadOptions, PeriodReachesTheRecord) {
  constexpr size_t kIterations = 20;
  constexpr int64_t kPeriodUs = 20000;
  std::atomic<uint64_t> baseAtMost{0};
  std::vector<uint64_t> starts;  // only the run writes; read after the join
  starts.reserve(kIterations);
  std::atomic<int> loops{0};
  std::atomic<bool> full{false};
  qor::Thread t = qor::Thread::Create(
      qor::ThreadOptions("period").Periodic(20ms), [&] { baseAtMost = QorUpTicksUs(); },
      [&] {
        loops++;
        if (starts.size() == kIterations) return;
        starts.push_back(QorUpTicksUs());
        if (starts.size() == kIterations) full = true;
      },
      nullptr);
  ASSERT_TRUE(t);
  const auto t0 = Clock::now();
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return full.load(); }, 60000));
  ASSERT_EQ(t.Stop(), 0);  // joined: the run's writes are visible
  const long long elapsed = MsSince(t0);
  t.reset();
  // However loaded the machine, a drift-free loop cannot have run more
  // often than its deadlines allow.
  EXPECT_LE(loops.load(), elapsed / 20 + 2);
  std::vector<int64_t> late;
  for (size_t k = 0; k < kIterations; k++) {
    late.push_back(static_cast<int64_t>(starts[k] - baseAtMost.load()) - static_cast<int64_t>(k) * kPeriodUs);
    EXPECT_GT(late.back(), -2000) << "iteration " << k << " started ahead of its deadline";
  }
  std::vector<int64_t> tail(late.end() - 10, late.end());
  std::nth_element(tail.begin(), tail.begin() + 5, tail.end());
  EXPECT_LT(tail[5], 5000) << "median lateness of the last 10 iterations, us";
}

TEST(ThreadRunners, RunOnceRunsExactlyOnceAndCleansUp) {
  std::atomic<int> live{0};
  std::atomic<int> calls{0};
  std::string name;
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(qor::RunOnce("oncer",
                           [&calls, &name, tr = Tracker(&live)](qor::ThreadView self) {
                             calls++;
                             name = self.Name();
                           }),
              0);
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(name, "oncer");   // written by the run, read after the join
  EXPECT_EQ(live.load(), 0);  // record and callable are gone on return
}

// RunOnce keeps its promise however late its caller wakes: when it
// returns, the callable (and a scope guard it captured) is gone.
TEST(ThreadRunners, RunOnceReturnsOnlyWhenItsCallableIsGone) {
  ShimDelay detach("pthread_detach", 50000);
  ShimDelay wake("pthread_cond_wait", 20000);
  for (int round = 0; round < 3; round++) {
    int atReturn = -1;
    {
      std::atomic<int> touches{0};
      EXPECT_EQ(qor::RunOnce("guarded", [g = ScopeGuard(&touches)] {}), 0);
      atReturn = touches.load();
    }
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(atReturn, 1) << round;
  }
}

TEST(ThreadRunners, RunDetachedReleasesItselfAndItsCallable) {
  std::atomic<int> live{0};
  std::atomic<int> calls{0};
  const int n = 32 / StressDivisor(4) + 4;
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; i++) {
    starters.emplace_back([&] {
      for (int k = 0; k < n; k++) {
        EXPECT_EQ(qor::RunDetached(nullptr, [&calls, tr = Tracker(&live)] { calls++; }), 0);
      }
    });
  }
  for (auto &s : starters) s.join();
  // Each run's end gives back the record's and the callable's references.
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 4 * n && live.load() == 0; }, 30000))
      << calls.load() << " calls, " << live.load() << " callables left";
}

TEST(ThreadStress, ManyOwnersCreatedRunAndDestroyedAtOnce) {
  std::atomic<int> live{0};
  std::atomic<long> loops{0};
  const int rounds = 40 / StressDivisor(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; w++) {
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; r++) {
        qor::Thread t = qor::Thread::Create("stress", [&loops, tr = Tracker(&live)] { loops++; });
        ASSERT_TRUE(t);
        ASSERT_EQ(t.Start(), 0);
        if (r % 2 == 0) std::this_thread::sleep_for(3ms);
        qor::Thread moved = std::move(t);  // destroyed here, running or not
      }
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(live.load(), 0);
}

// ---------------------------------------------------------------------------
// Message queues: chrono timeouts
// ---------------------------------------------------------------------------

TEST(MessageQueueTimeouts, DurationToMilliseconds) {
  using qor::detail::TimeoutToMs;
  EXPECT_EQ(TimeoutToMs(0ms), 0);
  EXPECT_EQ(TimeoutToMs(-5ms), 0);
  EXPECT_EQ(TimeoutToMs(-1ms), 0);  // never the C "wait for ever" -1
  EXPECT_EQ(TimeoutToMs(1ns), 1);   // any positive wait waits
  EXPECT_EQ(TimeoutToMs(1500us), 2);
  EXPECT_EQ(TimeoutToMs(200ms), 200);
  EXPECT_EQ(TimeoutToMs(3s), 3000);
  EXPECT_EQ(TimeoutToMs(std::chrono::milliseconds(INT_MAX)), INT_MAX);
  EXPECT_EQ(TimeoutToMs(std::chrono::hours(1000)), INT_MAX);
  EXPECT_EQ(TimeoutToMs(std::chrono::hours::max()), INT_MAX);
  EXPECT_EQ(TimeoutToMs(std::chrono::nanoseconds::min()), 0);
  EXPECT_EQ(TimeoutToMs(std::chrono::duration<double>(std::nan(""))), 0);
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = std::make_unique<qortest::StdoutCapture>(); }
  void TearDown() override { capture_->Stop(); }
  std::unique_ptr<qortest::StdoutCapture> capture_;
};

TEST_F(MessageQueueTest, SubMillisecondTimeoutStillWaits) {
  qor::MessageQueue q = qor::MessageQueue::Create("subms");
  qor::MessageQueue::Message m = 0;
  // Truncated to 0 ms this would be "no wait" (-11); rounded up it is a
  // real wait that times out.
  EXPECT_EQ(q.Receive(m, 1us), 110);
  EXPECT_EQ(q.Receive(m, 0ms), -11);
  EXPECT_EQ(q.Receive(m, -5s), -11);  // not the C "deadline passed" of -5000
  EXPECT_EQ(q.TryReceive(m), -11);
}

TEST_F(MessageQueueTest, TimedReceiveExpiresOrGetsTheMessage) {
  qor::MessageQueue q = qor::MessageQueue::Create("timed");
  qor::MessageQueue::Message m = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(q.Receive(m, 100ms), 110);
  EXPECT_GE(MsSince(t0), 90);

  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(q.Send(42), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(q.Send(43), 0);
  });
  EXPECT_EQ(q.Receive(m, std::chrono::seconds(10)), 0);
  EXPECT_EQ(m, 42u);
  EXPECT_EQ(q.Receive(m), 0);  // for ever
  EXPECT_EQ(m, 43u);
  sender.join();
}

TEST_F(MessageQueueTest, EmptyOwnerIsRefused) {
  qor::MessageQueue q;
  qor::MessageQueue::Message m = 5;
  EXPECT_EQ(q.Send(1), -22);
  EXPECT_EQ(q.TryReceive(m), -22);
  EXPECT_EQ(q.Receive(m), -22);
  EXPECT_EQ(q.Receive(m, 10ms), -22);
  EXPECT_EQ(m, 5u);
}

// ---------------------------------------------------------------------------
// String arguments for the C calls
// ---------------------------------------------------------------------------

TEST(StringArg, TerminatedTextFromEveryStringKind) {
  const std::string s = "from a string";
  const qor::StringArg fromString(s);
  EXPECT_EQ(fromString.c_str(), s.c_str());  // no copy
  EXPECT_EQ(fromString.size(), s.size());
  const char *literal = "literal";
  const qor::StringArg fromC(literal);
  EXPECT_EQ(fromC.c_str(), literal);
  EXPECT_EQ(fromC.size(), 7u);
  const std::string_view part = std::string_view("view-and-more").substr(0, 4);
  const qor::StringArg fromView(part);
  EXPECT_STREQ(fromView.c_str(), "view");  // a copy, terminated
  EXPECT_EQ(fromView.size(), 4u);
  const std::string longText(300, 'L');
  const qor::StringArg fromLongView{std::string_view(longText)};
  EXPECT_EQ(std::string(fromLongView.c_str()), longText);
  EXPECT_NE(fromLongView.c_str(), longText.c_str());
  // Refused as NULL, which every C call refuses.
  auto refused = [](const qor::StringArg &a) { return a.c_str() == nullptr && a.size() == 0; };
  EXPECT_TRUE(refused(static_cast<const char *>(nullptr)));
  EXPECT_TRUE(refused(std::string("a\0b", 3)));
  EXPECT_TRUE(refused(std::string_view("a\0b", 3)));
}

// ---------------------------------------------------------------------------
// Cache buffers
// ---------------------------------------------------------------------------

TEST(CacheBufferCxx, ByteCountsAreCutToTheCRange) {
  using qor::detail::ClampCount;
  EXPECT_EQ(ClampCount(0), 0);
  EXPECT_EQ(ClampCount(5), 5);
  EXPECT_EQ(ClampCount(static_cast<size_t>(INT_MAX)), INT_MAX);
  EXPECT_EQ(ClampCount(static_cast<size_t>(INT_MAX) + 1), INT_MAX);
  EXPECT_EQ(ClampCount(std::numeric_limits<size_t>::max()), INT_MAX);

  qor::CacheBuffer b = qor::CacheBuffer::Create(8);
  EXPECT_EQ(b.Put(std::string_view("hello world")), 8);  // partial write
  EXPECT_EQ(b.Length(), 8);
  EXPECT_EQ(b.Size(), 8);
  char out[16] = {};
  EXPECT_EQ(b.Get(out, sizeof(out)), 8);
  EXPECT_EQ(std::string(out), "hello wo");
  qor::CacheBuffer empty;
  EXPECT_EQ(empty.Put(std::string_view("x")), 0);
  EXPECT_EQ(empty.SetThreshold(1), -22);
}

// ---------------------------------------------------------------------------
// Asynchronous files and logs
// ---------------------------------------------------------------------------

class AsyncFileTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = std::make_unique<qortest::StdoutCapture>(); }
  void TearDown() override { capture_->Stop(); }
  std::unique_ptr<qortest::StdoutCapture> capture_;
};

TEST_F(AsyncFileTest, DestructorDrainsEveryWrittenByte) {
  const std::string path = UniquePath("drain");
  std::string data;
  for (int i = 0; i < 100000; i++) data.push_back(static_cast<char>('a' + i % 26));
  {
    qor::AsyncFile f = qor::AsyncFile::Create(path.c_str(), QOR_ASYNC_FILE_WRITE);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.WriteAll(data), static_cast<int>(data.size()));
    char c;
    EXPECT_EQ(f.Read(&c, 1), -5);  // wrong direction
  }
  EXPECT_EQ(ReadFile(path), data);

  qor::AsyncFile empty;
  EXPECT_EQ(empty.Write(std::string_view("x")), -22);
  EXPECT_EQ(empty.WriteAll(std::string_view("x")), -22);
}

// The callables of a file are deleted only after its destroy has stopped
// the worker that calls them: when reset() or a move assignment returns, a
// callable is gone and is never called again (a wrong order would call a
// deleted callable, which ASan and TSan catch).
TEST_F(AsyncFileTest, NotificationCallablesGoOnlyAfterTheWorkerStopped) {
  std::string block(300 * 1024, 'x');  // more than the smallest buffer holds
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> chunkOk{true};
  };
  for (bool byAssignment : {false, true}) {
    auto seen = std::make_shared<Seen>();
    std::atomic<int> live{0};
    qor::AsyncFile f = qor::AsyncFile::Create(
        UniquePath("notify").c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024,
        [seen, tr = Tracker(&live)](std::string_view chunk) {
          seen->calls++;
          if (chunk.empty() || chunk.size() > 1024 || chunk.find_first_not_of('x') != std::string_view::npos) {
            seen->chunkOk = false;
          }
        });
    ASSERT_TRUE(f);
    EXPECT_EQ(live.load(), 1);
    // Keep the buffer full so that every chunk the worker writes is
    // followed by a notification, then destroy in the middle of that.
    const auto t0 = Clock::now();
    while (seen->calls.load() < 3 && MsSince(t0) < 20000) {
      f.Write(block);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(seen->calls.load(), 3);
    f.Write(block);
    if (byAssignment) {
      f = qor::AsyncFile::Create(UniquePath("notify-next").c_str(), QOR_ASYNC_FILE_WRITE);
      EXPECT_TRUE(f);
    } else {
      EXPECT_EQ(f.reset(), 0);
    }
    EXPECT_EQ(live.load(), 0);
    const int calls = seen->calls.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen->calls.load(), calls);
    EXPECT_TRUE(seen->chunkOk.load());
  }
}

TEST_F(AsyncFileTest, ReadNotificationTakesPointerAndLength) {
  const std::string path = UniquePath("reader");
  WriteFile(path, "0123456789");
  std::atomic<int> bytesSeen{0};
  qor::AsyncFile r = qor::AsyncFile::Create(path.c_str(), QOR_ASYNC_FILE_READ | QOR_ASYNC_FILE_APPEND, 0600, 1024,
                                            nullptr, [&](const void *chunk, int length) {
                                              EXPECT_NE(chunk, nullptr);
                                              bytesSeen += length;
                                            });
  ASSERT_TRUE(r);
  char buf[64] = {};
  EXPECT_GE(r.Read(buf, sizeof(buf)), 0);  // arms the read notification
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "abc";
  }
  EXPECT_TRUE(WaitFor([&] { return bytesSeen.load() > 0; }, 10000));
}

TEST_F(AsyncFileTest, LogLinesThroughWriteAndPrintf) {
  const std::string path = UniquePath("log");
  const std::string longText(5000, 'a');
  {
    qor::AsyncLog log = qor::AsyncLog::Create(path.c_str());
    ASSERT_TRUE(log);
    EXPECT_GT(log.Printf(5, 5, "T", "x=%d\n", 7), 0);
    EXPECT_EQ(log.Printf(3, 5, "T", "dropped %d\n", 1), 0);
    EXPECT_EQ(log.Write(3, 5, "T", "dropped\n"), 0);
    EXPECT_GT(log.Write("T", "100%s literally\n"), 0);  // never read as a format
    EXPECT_EQ(log.Write(nullptr, "bare\n"), 5);
    // Cut as the C call cuts: the framed line is 4094 characters, by either
    // way of giving the message.
    EXPECT_EQ(log.Printf(1, 0, "L", "%s", longText.c_str()), QOR_ASYNC_LOG_MAX_LINE);
    EXPECT_EQ(log.Write("L", longText), QOR_ASYNC_LOG_MAX_LINE);
    EXPECT_EQ(log.Printf(1, 0, nullptr, "%s", longText.c_str()), QOR_ASYNC_LOG_MAX_LINE);
  }
  const std::string text = MaskTime(ReadFile(path));
  const std::string head = "[T][time:S:MMM]x=7\n[T][time:S:MMM]100%s literally\nbare\n";
  ASSERT_GE(text.size(), head.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(Count(text, "dropped"), 0);

  qor::AsyncLog empty;  // never the default log
  EXPECT_EQ(empty.Write("T", "x"), -22);
  EXPECT_EQ(empty.Printf(1, 0, "T", "x"), -22);
}

// Both owners set the worker's pace; an empty owner is refused.
TEST_F(AsyncFileTest, OwnersSetThePace) {
  const std::string path = UniquePath("paced");
  {
    qor::AsyncLog log = qor::AsyncLog::Create(path.c_str());
    ASSERT_TRUE(log);
    EXPECT_EQ(log.SetPace(65536, 0), 0);
    EXPECT_EQ(log.SetPace(512, 0), -22);
    EXPECT_EQ(log.Write(nullptr, "fast\n"), 5);
  }
  EXPECT_EQ(ReadFile(path), "fast\n");
  qor::AsyncFile file = qor::AsyncFile::Create(UniquePath("pacedfile").c_str(), QOR_ASYNC_FILE_WRITE);
  ASSERT_TRUE(file);
  EXPECT_EQ(file.SetPace(4096, 100), 0);
  EXPECT_EQ(qor::AsyncLog().SetPace(1024, 1000), -22);
  EXPECT_EQ(qor::AsyncFile().SetPace(1024, 1000), -22);
}

// ---------------------------------------------------------------------------
// Configuration documents
// ---------------------------------------------------------------------------

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = UniquePath("cfg");
    WriteFile(path_, "a=1\n#note\n\nname = x y\nb=2\r\n  c=3\nbare\nd=\n");
  }
  std::string path_;
};

TEST_F(ConfigTest, RangeYieldsEntriesWithoutTheBlanksAroundThem) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  ASSERT_TRUE(cfg);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto [key, value] : cfg) got.emplace_back(key, value);
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"name", "x y"}, {"b", "2"},
                                                                 {"c", "3"}, {"bare", ""},    {"d", ""}};
  EXPECT_EQ(got, want);
  // Every key a walk yields finds its value again.
  for (const auto &[key, value] : want) EXPECT_EQ(cfg.Get(key), std::optional<std::string>(value)) << key;
}

TEST_F(ConfigTest, EveryWalkStartsAtTheFirstEntry) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  auto first = [&] {
    for (const auto &e : cfg) return std::string(e.key);  // breaks out after one entry
    return std::string();
  };
  EXPECT_EQ(first(), "a");
  EXPECT_EQ(first(), "a");  // not "name": the unfinished walk was run out
  int n = 0;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) {
    if (++n == 6) break;  // stop on the last entry, before the end is seen
  }
  EXPECT_EQ(first(), "a");
  for (const auto &e : cfg) (void)e;
  EXPECT_EQ(first(), "a");

  qor::Config empty;
  EXPECT_TRUE(empty.begin() == empty.end());
}

TEST_F(ConfigTest, IteratorsAtDifferentPositionsDiffer) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  auto a = cfg.begin();
  auto atFirst = a;
  EXPECT_TRUE(a == atFirst);
  ++a;
  EXPECT_FALSE(a == atFirst);
  EXPECT_TRUE(a != atFirst);
  EXPECT_EQ(std::string(atFirst->key), "a");  // a copy keeps its own entry
  EXPECT_EQ(std::string(a->key), "name");
  EXPECT_TRUE(a != cfg.end());
}

TEST_F(ConfigTest, LookupsDuringAWalkLeaveItWhereItStood) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  std::vector<std::string> keys;
  for (const auto &e : cfg) {
    keys.emplace_back(e.key);
    EXPECT_EQ(cfg.Get("b"), std::optional<std::string>("2"));
    EXPECT_EQ(cfg.Get("zzz"), std::nullopt);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "name", "b", "c", "bare", "d"}));
}

TEST_F(ConfigTest, LookupsIgnoreTheBlanksAroundKeysAndValues) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  struct Case {
    std::string_view key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a", "1"},
      {"b", "2"},  // the carriage return is cut
      {"name", "x y"},
      {"name ", "x y"},
      {" name\t", "x y"},
      {"c", "3"},
      {"  c", "3"},
      {"d", ""},
      {"bare", ""},  // a line without '=' is a key with an empty value
      {"zzz", std::nullopt},
      {"#note", std::nullopt},  // comments are no entries
      {"", std::nullopt},
      {"  ", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},  // a NUL would shorten the key
  };
  for (const Case &c : cases) EXPECT_EQ(cfg.Get(c.key), c.value) << '"' << c.key << '"';
  EXPECT_EQ(cfg.Get(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(cfg.Get(static_cast<const char *>(nullptr)), std::nullopt);
  EXPECT_EQ(cfg.Get(std::string("a")), "1");
  qor::Config empty;
  EXPECT_EQ(empty.Get("a"), std::nullopt);
}


// Set() and Remove() find the entry Get() finds (leading blanks did count
// in the C match, so Set("c", ...) appended a second "c" that Get("c") never
// reached), and a walk in progress stays where it stood.
TEST_F(ConfigTest, ChangesFindTheEntryLookupsFind) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  EXPECT_EQ(cfg.Set("c", "9"), 0);
  EXPECT_EQ(cfg.Get("c"), std::optional<std::string>("9"));
  EXPECT_EQ(cfg.Set(" name ", "z"), 0);
  EXPECT_EQ(cfg.Get("name"), std::optional<std::string>("z"));
  EXPECT_EQ(cfg.Set(" fresh ", "1"), 0);  // appended, its key without blanks
  std::vector<std::pair<std::string, std::string>> got;
  for (auto [key, value] : cfg) {
    got.emplace_back(key, value);
    if (key == "b") {
      EXPECT_EQ(cfg.Remove(" c"), 0);  // the entry after this one
      EXPECT_EQ(cfg.Remove("a"), 0);   // one before it
      EXPECT_EQ(cfg.Remove("a"), -EINVAL);
    }
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"name", "z"}, {"b", "2"}, {"bare", ""}, {"d", ""}, {"fresh", "1"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(cfg.Get("c"), std::nullopt);
  EXPECT_EQ(cfg.Close(), 0);
  EXPECT_EQ(ReadFile(path_), "#note\n\nname=z\nb=2\r\nbare\nd=\nfresh=1\n");
}

TEST_F(ConfigTest, AConstDocumentCanBeWalked) {
  const qor::Config cfg = qor::Config::Open(path_.c_str());
  int n = 0;
  for (const auto &e : cfg) n += e.key.empty() ? 0 : 1;
  EXPECT_EQ(n, 6);
}


TEST_F(ConfigTest, LookupsOfLongValuesAndKeysAreWhole) {
  // Values around the lookup's first, small buffer, and long keys.
  const std::string longKey(100, 'k');
  std::string text;
  for (size_t n : {254u, 255u, 256u, 1000u}) text += "v" + std::to_string(n) + "=" + std::string(n, 'x') + "\n";
  text += longKey + "=long key\n";
  WriteFile(path_, text);
  qor::Config cfg = qor::Config::Open(path_.c_str());
  for (size_t n : {254u, 255u, 256u, 1000u}) {
    EXPECT_EQ(cfg.Get("v" + std::to_string(n)), std::string(n, 'x')) << n;
  }
  EXPECT_EQ(cfg.Get(longKey), "long key");
  EXPECT_EQ(cfg.Set(longKey, "changed"), 0);
  EXPECT_EQ(cfg.Get(longKey), "changed");
}

TEST_F(ConfigTest, ResetToTheOwnedDocumentKeepsIt) {
  qor::Config cfg = qor::Config::Open(path_.c_str());
  EXPECT_EQ(cfg.reset(cfg.get()), 0);
  EXPECT_EQ(cfg.Get("a"), "1");
}

TEST_F(ConfigTest, ChangesAreWrittenBackByCloseOrTheDestructor) {
  {
    qor::Config cfg = qor::Config::Open(path_.c_str());
    EXPECT_EQ(cfg.Set("a", "9"), 0);
    EXPECT_EQ(cfg.Set(std::string_view("k\0x", 3), "v"), -22);
    EXPECT_EQ(cfg.Set("k", std::string_view("v\0x", 3)), -22);
    EXPECT_EQ(cfg.Close(), 0);
    EXPECT_FALSE(cfg);
    EXPECT_EQ(cfg.Close(), -22);
  }
  EXPECT_EQ(qor::Config::Open(path_.c_str()).Get("a"), "9");
  {
    qor::Config cfg = qor::Config::Open(path_.c_str());
    EXPECT_EQ(cfg.Add("e", "5"), 0);
    EXPECT_EQ(cfg.Remove("b"), 0);
    EXPECT_EQ(cfg.Remove("b"), -22);
    EXPECT_EQ(cfg.Get("e"), "5");
    EXPECT_EQ(cfg.Set("f", "6"), 0);  // marks it changed: the destructor saves
    qor::Config moved = std::move(cfg);
  }
  qor::Config again = qor::Config::Open(path_.c_str());
  EXPECT_EQ(again.Get("e"), "5");
  EXPECT_EQ(again.Get("f"), "6");
  EXPECT_EQ(again.Get("b"), std::nullopt);
  EXPECT_EQ(again.Get("a"), "9");
}

// ---------------------------------------------------------------------------
// Hash maps
// ---------------------------------------------------------------------------

struct Widget {
  explicit Widget(int v) : value(v) {}
  int value;
};

TEST(HashMapCxx, DestroyReleasesEveryValueThroughTheCallable) {
  std::vector<int> released;
  std::string out = CaptureStdout([&] {
    qor::HashMap<Widget> m = qor::HashMap<Widget>::Create([&](Widget *w) {
      released.push_back(w->value);
      delete w;
    });
    ASSERT_TRUE(m);
    EXPECT_EQ(m.Put("one", new Widget(1)), 0);
    EXPECT_EQ(m.Put(std::string("two"), new Widget(2)), 0);
    Widget *dup = new Widget(3);
    EXPECT_EQ(m.Put("one", dup), QOR_HASHMAP_EXISTS);
    delete dup;  // refused: still ours
    EXPECT_EQ(m.Size(), 2);
    qor::HashMap<Widget> moved = std::move(m);  // the callable moves along
    EXPECT_FALSE(m);
    EXPECT_EQ(m.Size(), 0);
  });
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<int>{1, 2}));
  EXPECT_EQ(Count(out, "key one data"), 1);  // the C destroy's line per entry
  EXPECT_EQ(Count(out, "key two data"), 1);
}

TEST(HashMapCxx, ClearReleasesQuietlyAndRemoveHandsValuesBack) {
  int releases = 0;
  std::string out = CaptureStdout([&] {
    qor::HashMap<Widget> m = qor::HashMap<Widget>::Create([&](Widget *w) {
      releases++;
      delete w;
    });
    for (int i = 0; i < 5; i++) m.Put("k" + std::to_string(i), new Widget(i));
    Widget *w = nullptr;
    EXPECT_EQ(m.Remove("k0", &w), 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->value, 0);
    delete w;  // removed values are the caller's
    EXPECT_EQ(m.Remove("k0"), QOR_HASHMAP_NOT_FOUND);
    EXPECT_EQ(m.Clear(), 0);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(releases, 4);
  });
  EXPECT_EQ(releases, 4);
  EXPECT_EQ(Count(out, "key "), 0);
}

TEST(HashMapCxx, LookupsAndVisits) {
  qor::HashMap<int> m = qor::HashMap<int>::Create();
  int a = 1, b = 2, c = 3;
  m.Put("a", &a);
  m.Put("b", &b);
  m.Put("c", &c);
  m.Put("null", nullptr);
  int *out = &a;
  EXPECT_EQ(m.Get("b", out), 0);
  EXPECT_EQ(out, &b);
  EXPECT_EQ(m.Get("zz", out), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m.Find("c"), &c);
  EXPECT_EQ(m.Find("null"), nullptr);
  EXPECT_TRUE(m.Contains("null"));
  EXPECT_FALSE(m.Contains("zz"));
  EXPECT_EQ(m.Put(std::string_view("a\0b", 3), &a), QOR_HASHMAP_INVALID);
  EXPECT_EQ(m.Put(std::string("a\0b", 3), &a), QOR_HASHMAP_INVALID);
  EXPECT_EQ(m.Put(static_cast<const char *>(nullptr), &a), QOR_HASHMAP_INVALID);
  EXPECT_FALSE(m.Contains(std::string("a\0b", 3)));
  const std::string longKey(200, 'q');  // beyond the key copy's inline buffer
  EXPECT_EQ(m.Put(longKey, &c), 0);
  EXPECT_EQ(m.Find(longKey), &c);
  EXPECT_EQ(m.Remove(longKey), 0);
  EXPECT_EQ(m.Get(std::string_view("a\0b", 3), out), QOR_HASHMAP_INVALID);

  int sum = 0;
  EXPECT_EQ(m.ForEach([&](int *v) { sum += v != nullptr ? *v : 100; }), 0);
  EXPECT_EQ(sum, 106);
  int visits = 0;
  EXPECT_EQ(m.ForEach([&](int *) { return ++visits == 2 ? 7 : 0; }), 7);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(m.RemoveAll(), 0);
  EXPECT_EQ(m.ForEach([](int *) {}), QOR_HASHMAP_NOT_FOUND);

  qor::HashMap<void> words = qor::HashMap<void>::Create();
  EXPECT_EQ(words.Put("w", reinterpret_cast<void *>(uintptr_t{0x1234})), 0);
  EXPECT_EQ(words.Find("w"), reinterpret_cast<void *>(uintptr_t{0x1234}));
  words.RemoveAll();

  qor::HashMap<int> empty;
  EXPECT_EQ(empty.Put("a", &a), QOR_HASHMAP_INVALID);
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_EQ(empty.Clear(), QOR_HASHMAP_INVALID);
}

TEST(HashMapCxx, ReleaseAndResetWithTheCallable) {
  int releases = 0;
  auto counting = [&](Widget *w) {
    releases++;
    delete w;
  };
  qor::HashMap<Widget> m = qor::HashMap<Widget>::Create(counting);
  m.Put("x", new Widget(1));
  hashmap_table *raw = m.release();  // the values become the C caller's
  EXPECT_FALSE(m);
  Widget *w = nullptr;
  void *v = nullptr;
  ASSERT_EQ(hashmap_remove(raw, "x", &v), 0);
  w = static_cast<Widget *>(v);
  delete w;
  hashmap_destroy(raw, nullptr, nullptr);
  EXPECT_EQ(releases, 0);

  qor::HashMap<Widget> n = qor::HashMap<Widget>::Create(counting);
  n.Put("y", new Widget(2));
  std::string out = CaptureStdout([&] { n.reset(hashmap_create()); });  // releases y
  EXPECT_EQ(releases, 1);
  n.Put("z", new Widget(3));
  out += CaptureStdout([&] { n.reset(); });  // the adopted map uses the same callable
  EXPECT_EQ(releases, 2);

  qor::HashMap<Widget> k = qor::HashMap<Widget>::Create(counting);
  k.Put("k", new Widget(4));
  k.reset(k.get());  // the map it owns: nothing happens
  EXPECT_EQ(releases, 2);
  ASSERT_NE(k.Find("k"), nullptr);
  EXPECT_EQ(k.Find("k")->value, 4);
  EXPECT_EQ(k.Clear(), 0);
  EXPECT_EQ(releases, 3);
}

// ---------------------------------------------------------------------------
// A throwing callable never unwinds through the library
// ---------------------------------------------------------------------------

// The C frames between a trampoline and the caller hold the library's locks
// and have no cleanups: an exception that crossed them would leave those
// locks taken.  Each callable slot must end the process instead, as a
// throwing std::thread function does.
TEST(ThrowingCallables, EndTheProcessInsteadOfUnwindingThroughTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes this program
  struct Case {
    const char *slot;
    void (*run)();
  };
  const Case cases[] = {
      {"log handler",
       [] {
         qor::LogHandler route([](const QorLogRecord &) { throw 7; });
         (void)qor::MessageQueue::Create("thrower");  // its create line: the handler's call
       }},
      {"thread loop", [] { qor::RunOnce("thrower", [] { throw 7; }); }},
      {"hash map visit",
       [] {
         qor::HashMap<int> m = qor::HashMap<int>::Create();
         int v = 1;
         m.Put("k", &v);
         m.ForEach([](int *) -> int { throw 7; });
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EXIT(
        {
          try {
            c.run();
          } catch (...) {
            fprintf(stderr, "unwound to the caller\n");
            _exit(0);
          }
          _exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
  }
}

}  // namespace
