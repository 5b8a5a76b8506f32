// The C++ layer against the library's internals: its names live beside the
// internal ones in namespace qor without a clash (this file includes every
// internal header with the whole layer), the flags it builds reach the
// thread record, and no creation failure leaks a callable or runs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "support/procstat.h"
#include "thread/thread_internal.h"

using namespace std::chrono_literals;

namespace {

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
      {qor::ThreadOptions("p2s").Periodic(std::chrono::minutes(5)), 2000, QOR_THREAD_PERIODIC},
      {qor::ThreadOptions("once").Once(), 2, QOR_THREAD_ONCE},
      {qor::ThreadOptions("plain"), 2, 0u},
  };
  for (const Case &c : cases) {
    qor::Thread t = qor::Thread::Create(c.options, [] {});
    ASSERT_TRUE(t);
    qor::ThreadSnapshot snap;
    ASSERT_TRUE(qor::ThreadSnapshotOf(t.get(), &snap));
    EXPECT_EQ(snap.periodMs, c.periodMs) << c.options.Name();
    EXPECT_EQ(snap.flags, c.flags) << c.options.Name();
  }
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
  char tmpl[] = "/tmp/qor-cxx-fault-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/f";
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
  unlink(path.c_str());
  rmdir(tmpl);
}

#endif  // QOR_FAULT_INJECTION

}  // namespace
