// SPDX-License-Identifier: MIT
// The C++ layer against the library's internals: its names live beside the
// internal ones in namespace qor without a clash (this file includes every
// internal header with the whole layer), the flags it builds reach the
// thread record, and no creation failure leaks a callable or runs it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>

// Every internal header, then the public C++ layer: a name defined twice in
// namespace qor fails this file's compilation.
#include "asyncfile/asyncfile_internal.h"
#include "config/config_internal.h"
#include "core/alloc.h"
#include "core/list.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port.h"
#include "core/text.h"
#include "hashmap/hashmap_internal.h"
#include "ipc/cachebuffer_internal.h"
#include "net/net_internal.h"
#include "qor/qor.hpp"
#include "support/capture.h"
#include "support/files.h"
#include "support/procstat.h"
#include "thread/thread_internal.h"

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The global allocation functions, replaced for this program: while armed
// (on the arming thread only), they count the allocations that would throw
// on failure (with -fno-exceptions: abort) and make the nth nothrow
// allocation fail.
// ---------------------------------------------------------------------------

namespace {
thread_local bool tArmed = false;
thread_local long tNothrowMade = 0;
thread_local long tNothrowFailAt = 0;
thread_local long tThrowingMade = 0;

void *ThrowingAlloc(std::size_t n) {
  if (tArmed) tThrowingMade++;
  void *p = malloc(n != 0 ? n : 1);
  if (p == nullptr) abort();
  return p;
}
void *NothrowAlloc(std::size_t n) noexcept {
  if (tArmed && ++tNothrowMade == tNothrowFailAt) return nullptr;
  return malloc(n != 0 ? n : 1);
}
}  // namespace

void *operator new(std::size_t n) { return ThrowingAlloc(n); }
void *operator new[](std::size_t n) { return ThrowingAlloc(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return NothrowAlloc(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return NothrowAlloc(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

// One call of the C++ layer with the nth nothrow allocation failing (0:
// none).  Returns the number of nothrow allocations it made and, through
// `throwing`, how many allocations that cannot fail softly it made.
template <class Call>
long ArmedCall(long failAt, long *throwing, Call call) {
  tNothrowMade = 0;
  tThrowingMade = 0;
  tNothrowFailAt = failAt;
  tArmed = true;
  call();
  tArmed = false;
  *throwing = tThrowingMade;
  return tNothrowMade;
}

class Tracker {
 public:
  explicit Tracker(std::atomic<int> *live) : live_(live) { live_->fetch_add(1); }
  Tracker(const Tracker &o) : live_(o.live_) { live_->fetch_add(1); }
  Tracker &operator=(const Tracker &) = delete;
  ~Tracker() { live_->fetch_sub(1); }

 private:
  std::atomic<int> *live_;
};

#ifdef QOR_FAULT_INJECTION
// First in this file, so that in a whole-binary run it still finds the
// callables' object set not made yet (each ctest case is a fresh process).
TEST(CxxFaults, NoCallableSetNoThread) {
  if (qor::detail::gThreadCallbackSet.load() != nullptr) GTEST_SKIP() << "the set exists already";
  std::atomic<int> live{0};
  qor::FaultInjectFailAt(1);  // the set's creation
  qor::Thread t = qor::Thread::Create("noset", [tr = Tracker(&live)] {});
  qor::FaultInjectFailAt(0);
  EXPECT_FALSE(t);  // never registered in some other set instead
  EXPECT_EQ(live.load(), 0);
  t = qor::Thread::Create("noset", [tr = Tracker(&live)] {});  // the next call makes it
  EXPECT_TRUE(t);
  t.reset();
  EXPECT_EQ(live.load(), 0);
}

#endif  // QOR_FAULT_INJECTION

TEST(CxxInternal, NamesResolveBesideTheInternalOnes) {
  using namespace qor;  // unqualified use must not be ambiguous either
  Thread t;
  MessageQueue q;
  CacheBuffer b;
  AsyncFile f;
  AsyncLog l;
  Server s;
  ServerClient c;
  Config g;
  HashMap<int> h;
  EXPECT_FALSE(t || q || b || f || l || s || c || g || h);
}

TEST(CxxInternal, OptionsFlagsReachTheRecord) {
  struct Case {
    qor::ThreadOptions options;
    int32_t periodMs;
    uint32_t flags;
  };
  const Case cases[] = {
      {qor::ThreadOptions("p5").Periodic(5ms), 5, QOR_THREAD_PERIODIC},
      {qor::ThreadOptions("p2s").Periodic(std::chrono::seconds(2)), 2000, QOR_THREAD_PERIODIC},
      {qor::ThreadOptions("once").Once(), 2, QOR_THREAD_ONCE},
      {qor::ThreadOptions("plain"), 2, 0u},
  };
  for (const Case &c : cases) {
    qor::Thread t = qor::Thread::Create(c.options, [] {});
    ASSERT_TRUE(t);
    qor::ThreadSnapshot snap;
    ASSERT_TRUE(qor::ThreadSnapshotOf(t.get(), &snap));
    EXPECT_EQ(snap.periodMs, c.periodMs) << c.options.Name().c_str();
    EXPECT_EQ(snap.flags, c.flags) << c.options.Name().c_str();
  }
}

// What one attempt of a call gave: its success, its documented failure, or
// something else.
enum class Outcome { kSuccess, kDocumentedFailure, kWrong };

// Walks the nothrow allocations of `call`: the 1st fails, then the 2nd, and
// so on until the call makes them all and succeeds.  Every failed attempt
// must give the call's documented failure, and no attempt may make an
// allocation that could only fail by ending the process.
template <class Call>
void WalkCxxAllocations(const char *what, Call call) {
  for (long n = 1; n < 32; n++) {
    long throwing = 0;
    Outcome got = Outcome::kWrong;
    const long made = ArmedCall(n, &throwing, [&] { got = call(); });
    EXPECT_EQ(throwing, 0) << what << ": allocations that abort on failure, attempt " << n;
    ASSERT_NE(got, Outcome::kWrong) << what << ", attempt " << n;
    if (made < n) {  // nothing failed this time
      EXPECT_EQ(got, Outcome::kSuccess) << what;
      return;
    }
    EXPECT_EQ(got, Outcome::kDocumentedFailure) << what << ", allocation " << n << " failed";
  }
  ADD_FAILURE() << what << ": never succeeded";
}

TEST(CxxAllocations, NoCallAbortsWhenMemoryRunsOut) {
  const qortest::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  const std::string longKey(100, 'k'), longValue(300, 'v'), longName(40, 'n');
  qortest::WriteFile(dir + "/cfg", "a = 1\n" + longKey + " = " + longValue + "\n");
  qor::Config cfg = qor::Config::Open((dir + "/cfg").c_str());
  ASSERT_TRUE(cfg);
  WalkCxxAllocations("Config::Get", [&] {
    const auto v = cfg.Get(longKey);
    if (!v) return Outcome::kDocumentedFailure;
    return *v == longValue ? Outcome::kSuccess : Outcome::kWrong;
  });
  const std::string newKey(80, 'z'), paddedNewKey = " " + newKey;
  WalkCxxAllocations("Config::Set of a new key", [&] {
    const int r = cfg.Set(paddedNewKey, "2");
    if (r == -EINVAL) return cfg.Get(newKey) ? Outcome::kWrong : Outcome::kDocumentedFailure;
    return r == 0 && cfg.Remove(newKey) == 0 ? Outcome::kSuccess : Outcome::kWrong;
  });
  WalkCxxAllocations("Config iteration", [&] {
    int n = 0;
    bool right = true;
    for (const auto &e : cfg) right = right && (++n == 1 ? e.value == "1" : e.value == longValue);
    return n == 2 && right ? Outcome::kSuccess : Outcome::kWrong;
  });

  std::atomic<int> live{0};
  qor::Thread named = qor::Thread::Create(longName, [] {});
  ASSERT_TRUE(named);
  const std::string_view kept11 = std::string_view(longName).substr(0, 11);
  qortest::CaptureStdout([&] {  // Name() prints its ERROR line
    WalkCxxAllocations("Thread::Name", [&] { return named.Name() == kept11 ? Outcome::kSuccess : Outcome::kWrong; });
  });
  WalkCxxAllocations("ThreadOptions with a long name", [&] {
    const qor::ThreadOptions o(longName);
    return o.Name() == kept11 ? Outcome::kSuccess : Outcome::kWrong;
  });
  qor::Thread kept;
  WalkCxxAllocations("Thread::Create", [&] {
    kept = qor::Thread::Create(longName.c_str(), [tr = Tracker(&live)] {});
    if (!kept) return live.load() == 0 ? Outcome::kDocumentedFailure : Outcome::kWrong;
    return Outcome::kSuccess;
  });
  kept.reset();
  WalkCxxAllocations("RunOnce", [&] {
    std::atomic<int> runs{0};
    const int r = qor::RunOnce("alloc", [&runs] { runs++; });
    if (r == -ENOMEM) return runs.load() == 0 ? Outcome::kDocumentedFailure : Outcome::kWrong;
    return r == 0 && runs.load() == 1 ? Outcome::kSuccess : Outcome::kWrong;
  });

  int x = 0;
  qor::HashMap<int> map = qor::HashMap<int>::Create();
  WalkCxxAllocations("HashMap::Put with a long string_view key", [&] {
    const int r = map.Put(std::string_view(longKey), &x);
    if (r == QOR_HASHMAP_INVALID) return Outcome::kDocumentedFailure;
    return r == QOR_HASHMAP_OK && map.Remove(longKey) == QOR_HASHMAP_OK ? Outcome::kSuccess : Outcome::kWrong;
  });
  WalkCxxAllocations("HashMap::Create", [&] {
    qor::HashMap<int> m = qor::HashMap<int>::Create([](int *) {});
    return m ? Outcome::kSuccess : Outcome::kDocumentedFailure;
  });
  const std::string afPath = dir + "/af";  // made here: the walk counts every allocation
  qortest::CaptureStdout([&] {
    WalkCxxAllocations("AsyncFile::Create", [&] {
      qor::AsyncFile f = qor::AsyncFile::Create(afPath.c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024,
                                                [tr = Tracker(&live)](std::string_view) {});
      if (!f) return live.load() == 0 ? Outcome::kDocumentedFailure : Outcome::kWrong;
      return Outcome::kSuccess;
    });
  });
  EXPECT_EQ(live.load(), 0);
  cfg.reset();
}

#ifdef QOR_FAULT_INJECTION

// Makes the object sets of the layer and of the modules it uses exist, so
// that a walk below fails only the allocations of the creation itself.  (A
// module set that cannot be made is a module's own failure path, walked by
// its tests.)
void WarmUpSets() {
  qor::Thread::Create("warm", [] {}).reset();
  qortest::CaptureStdout([] { qor::MessageQueue::Create("warm"); });
}

// Fails the library's 1st, 2nd, ... allocation of `make` until it succeeds;
// after every failure no copy of a callable may be left beyond the
// `baseline` the test itself holds.  Returns the number of failures walked.
template <class Make>
int WalkAllocationFailures(const std::atomic<int> *live, int baseline, Make make) {
  WarmUpSets();
  int failures = 0;
  for (long n = 1; n < 64; n++) {
    qor::FaultInjectFailAt(n);
    const bool made = make();
    qor::FaultInjectFailAt(0);
    if (made) return failures;
    failures++;
    EXPECT_EQ(live->load(), baseline) << "allocation " << n;
  }
  ADD_FAILURE() << "never succeeded";
  return failures;
}

TEST(CxxFaults, ThreadCreationFailuresDeleteTheCallable) {
  std::atomic<int> live{0};
  std::atomic<int> runs{0};
  qor::Thread kept;
  const int failures = WalkAllocationFailures(&live, 0, [&] {
    kept = qor::Thread::Create("walk", [tr = Tracker(&live), &runs] { runs++; });
    return static_cast<bool>(kept);
  });
  // The callables' registration, the record and its registration.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.load(), 1);
  kept.reset();
  EXPECT_EQ(live.load(), 0);
}

TEST(CxxFaults, RunnersCleanUpWhenTheyCannotRun) {
  std::atomic<int> live{0};
  std::atomic<int> runs{0};
  auto fn = [&runs, tr = Tracker(&live)] { runs++; };
  EXPECT_EQ(live.load(), 1);  // fn itself
  WalkAllocationFailures(&live, 1, [&] { return qor::RunDetached("walk", fn) == 0; });
  EXPECT_TRUE(qortest::WaitFor([&] { return runs.load() == 1 && live.load() == 1; }, 10000));

  qortest::CaptureStdout([&] {
    qor::ThreadFailNextCreations(1, EAGAIN);
    EXPECT_EQ(qor::RunDetached("nostart", fn), -EAGAIN);
    qor::ThreadFailNextCreations(1, EAGAIN);
    EXPECT_EQ(qor::RunOnce("nostart", fn), -EAGAIN);
    qor::ThreadFailNextCreations(0, 0);
  });
  EXPECT_EQ(runs.load(), 1);  // neither ran
  EXPECT_EQ(live.load(), 1);  // and neither kept a copy
}

TEST(CxxFaults, AsyncFileCreationFailuresDeleteTheCallables) {
  std::atomic<int> live{0};
  const qortest::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string path = tmp.File("f");
  qortest::CaptureStdout([&] {
    qor::AsyncFile kept;
    WalkAllocationFailures(&live, 0, [&] {
      kept = qor::AsyncFile::Create(
          path.c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024, [tr = Tracker(&live)](const void *, int) {},
          [tr = Tracker(&live)](std::string_view) {});
      return static_cast<bool>(kept);
    });
    EXPECT_EQ(live.load(), 2);
  });
  EXPECT_EQ(live.load(), 0);
}

#endif  // QOR_FAULT_INJECTION

}  // namespace
