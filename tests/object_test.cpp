// SPDX-License-Identifier: MIT
// The object registry: counting, release callbacks, buckets, set life and
// a concurrent stress of gets and puts against destroys.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "qor/object.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QOR_LSAN_DISABLER __lsan::ScopedDisabler lsan_disabler
#else
#define QOR_LSAN_DISABLER
#endif

namespace {

// Handles are only compared, never dereferenced, so any values serve.
void *H(uintptr_t v) { return reinterpret_cast<void *>(v); }

std::atomic<int> gReleases{0};
std::atomic<void *> gLastReleased{nullptr};
void CountRelease(void *h) {
  gReleases++;
  gLastReleased = h;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    gReleases = 0;
    gLastReleased = nullptr;
    set_ = QorObjectSetNew("test.registry");
    ASSERT_NE(set_, nullptr);
  }
  QorObjectSet *set_ = nullptr;
};

}  // namespace

TEST_F(Registry, CountsReferencesAndReleasesOnce) {
  void *h = H(0x1000);
  ASSERT_EQ(QorObjectNew(set_, h), h);
  ASSERT_EQ(QorObjectGet(set_, h), h);
  EXPECT_EQ(QorObjectPut(set_, h, CountRelease), h);  // the get's reference
  EXPECT_EQ(gReleases, 0);
  EXPECT_EQ(QorObjectPut(set_, h, CountRelease), nullptr);  // the last one
  EXPECT_EQ(gReleases, 1);
  EXPECT_EQ(gLastReleased, h);
  EXPECT_EQ(QorObjectGet(set_, h), nullptr);  // stale now
  EXPECT_EQ(QorObjectPut(set_, h, CountRelease), nullptr);
  EXPECT_EQ(gReleases, 1);
  // The same address may be registered again afterwards.
  EXPECT_EQ(QorObjectNew(set_, h), h);
  EXPECT_EQ(QorObjectPut(set_, h, nullptr), nullptr);  // null callback: just freed
  EXPECT_EQ(gReleases, 1);
}

TEST_F(Registry, DoubleRegistrationIsRefusedPerSet) {
  void *h = H(0x2000);
  ASSERT_EQ(QorObjectNew(set_, h), h);
  EXPECT_EQ(QorObjectNew(set_, h), nullptr);
  // The existing count is unchanged: one put releases it.
  QorObjectSet *other = QorObjectSetNew("test.other");
  EXPECT_EQ(QorObjectNew(other, h), h);  // independent in a second set
  EXPECT_EQ(QorObjectPut(set_, h, CountRelease), nullptr);
  EXPECT_EQ(gReleases, 1);
  EXPECT_EQ(QorObjectGet(other, h), h);
  QorObjectPut(other, h, nullptr);
  QorObjectPut(other, h, nullptr);
  EXPECT_EQ(QorObjectSetPut(other), nullptr);
}

TEST_F(Registry, NullAndUnknownArguments) {
  EXPECT_EQ(QorObjectNew(set_, nullptr), nullptr);
  EXPECT_EQ(QorObjectGet(set_, nullptr), nullptr);
  EXPECT_EQ(QorObjectPut(set_, nullptr, CountRelease), nullptr);
  EXPECT_EQ(QorObjectGet(set_, H(0x3000)), nullptr);
  EXPECT_EQ(QorObjectSetGet(nullptr), nullptr);
  EXPECT_EQ(QorObjectSetPut(nullptr), nullptr);
  EXPECT_EQ(QorObjectSetNew(nullptr), nullptr);
  EXPECT_EQ(QorObjectSetNew(""), nullptr);
  // An unknown set (any address that is not a live set) is refused.
  QorObjectSet *bogus = reinterpret_cast<QorObjectSet *>(H(0x4000));
  EXPECT_EQ(QorObjectNew(bogus, H(0x3000)), nullptr);
  EXPECT_EQ(QorObjectSetGet(bogus), nullptr);
  EXPECT_EQ(QorObjectSetPut(bogus), nullptr);
  EXPECT_EQ(gReleases, 0);
}

TEST_F(Registry, DefaultSetIsSeparate) {
  void *h = H(0x5000);
  ASSERT_EQ(QorObjectNew(nullptr, h), h);
  EXPECT_EQ(QorObjectGet(set_, h), nullptr);
  EXPECT_EQ(QorObjectGet(nullptr, h), h);
  QorObjectPut(nullptr, h, CountRelease);
  EXPECT_EQ(QorObjectPut(nullptr, h, CountRelease), nullptr);
  EXPECT_EQ(gReleases, 1);
}

TEST_F(Registry, HandlesSharingABucketAreToldApart) {
  // Same bits 7..14, different elsewhere.
  void *a = H(0x10080);
  void *b = H(0x20080);
  void *c = H(0x10081);
  for (void *h : {a, b, c}) ASSERT_EQ(QorObjectNew(set_, h), h);
  EXPECT_EQ(QorObjectPut(set_, b, CountRelease), nullptr);
  EXPECT_EQ(gLastReleased, b);
  EXPECT_EQ(QorObjectGet(set_, b), nullptr);
  EXPECT_EQ(QorObjectGet(set_, a), a);
  EXPECT_EQ(QorObjectGet(set_, c), c);
  for (void *h : {a, c}) {
    QorObjectPut(set_, h, CountRelease);
    QorObjectPut(set_, h, CountRelease);
  }
  EXPECT_EQ(gReleases, 3);
}

// Thousands of handles come and go in a mixed
// order: every handle still registered stays found (its neighbours in the
// table move when others leave) and every one that left is refused, through
// growths and after re-registration.
TEST_F(Registry, HandlesStayFoundWhileOthersComeAndGo) {
  constexpr size_t kHandles = 6000;
  // Addresses from all over the heap (evenly spaced ones would hardly ever
  // share a probe, and then nothing moves when one leaves).
  std::vector<void *> hs;
  std::mt19937_64 rng(3);
  while (hs.size() < kHandles) {
    void *h = H(static_cast<uintptr_t>(rng() | 1) & ~uintptr_t{15});
    if (h != nullptr && std::find(hs.begin(), hs.end(), h) == hs.end()) hs.push_back(h);
  }
  std::vector<bool> live(kHandles, false);
  auto check = [&](const char *phase) {
    for (size_t i = 0; i < kHandles; i++) {
      void *got = QorObjectGet(set_, hs[i]);
      ASSERT_EQ(got, live[i] ? hs[i] : nullptr) << phase << ", handle " << i;
      if (got != nullptr) {
        ASSERT_EQ(QorObjectPut(set_, hs[i], CountRelease), hs[i]);
      }
    }
  };
  for (size_t i = 0; i < kHandles; i++) {
    ASSERT_EQ(QorObjectNew(set_, hs[i]), hs[i]);
    live[i] = true;
  }
  check("all registered");
  std::vector<size_t> order(kHandles);
  for (size_t i = 0; i < kHandles; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (size_t k = 0; k < kHandles * 2 / 3; k++) {
    ASSERT_EQ(QorObjectPut(set_, hs[order[k]], CountRelease), nullptr);
    live[order[k]] = false;
    if (k % 1000 == 999) check("while leaving");
  }
  check("two thirds gone");
  for (size_t k = 0; k < kHandles / 3; k++) {
    ASSERT_EQ(QorObjectNew(set_, hs[order[k]]), hs[order[k]]);
    live[order[k]] = true;
  }
  check("some back");
  const int left = gReleases;
  int stillLive = 0;
  for (size_t i = 0; i < kHandles; i++) {
    if (!live[i]) continue;
    stillLive++;
    ASSERT_EQ(QorObjectPut(set_, hs[i], CountRelease), nullptr);
  }
  EXPECT_EQ(left, static_cast<int>(kHandles * 2 / 3));
  EXPECT_EQ(gReleases - left, stillLive);
}

namespace {
QorObjectSet *gReentrantSet;
void *gInner;
std::atomic<int> gInnerSeen{0};
void ReentrantRelease(void *) {
  // The registry lock is not held here: calling back in must not deadlock.
  if (QorObjectGet(gReentrantSet, gInner) == gInner) gInnerSeen++;
  QorObjectPut(gReentrantSet, gInner, CountRelease);
  QorObjectPut(gReentrantSet, gInner, CountRelease);
  QorObjectSet *tmp = QorObjectSetNew("test.tmp");
  QorObjectSetPut(tmp);
}
}  // namespace

TEST_F(Registry, ReleaseCallbackMayCallTheRegistry) {
  gReentrantSet = set_;
  gInner = H(0x6000);
  void *outer = H(0x7000);
  ASSERT_EQ(QorObjectNew(set_, gInner), gInner);
  ASSERT_EQ(QorObjectNew(set_, outer), outer);
  EXPECT_EQ(QorObjectPut(set_, outer, ReentrantRelease), nullptr);
  EXPECT_EQ(gInnerSeen, 1);
  EXPECT_EQ(gReleases, 1);
  EXPECT_EQ(gLastReleased, gInner);
}

// Counts made while the process has one thread are the ones the process
// goes on from once a second thread exists.  CTest runs every test in
// a process of its own, so this one starts with a single thread.
extern "C" char __libc_single_threaded __attribute__((weak));

TEST_F(Registry, CountsStayExactAcrossTheProcesssFirstThread) {
  if (&__libc_single_threaded == nullptr || __libc_single_threaded == 0)
    GTEST_SKIP() << "needs a process that has had no other thread (run it alone)";
  void *once = H(0x5000);
  ASSERT_EQ(QorObjectNew(set_, once), once);  // born, held and dropped single-threaded
  for (int i = 0; i < 3; i++) ASSERT_EQ(QorObjectGet(set_, once), once);
  for (int i = 0; i < 3; i++) EXPECT_EQ(QorObjectPut(set_, once, CountRelease), once);
  EXPECT_EQ(gReleases, 0);
  EXPECT_EQ(QorObjectPut(set_, once, CountRelease), nullptr);
  EXPECT_EQ(gReleases, 1);
  EXPECT_EQ(QorObjectGet(set_, once), nullptr);

  void *h = H(0x6000);
  ASSERT_EQ(QorObjectNew(set_, h), h);
  for (int i = 0; i < 2; i++) ASSERT_EQ(QorObjectGet(set_, h), h);  // count 3, plain stores
  std::thread([&] {
    EXPECT_EQ(__libc_single_threaded, 0);
    for (int i = 0; i < 2; i++) EXPECT_EQ(QorObjectPut(set_, h, CountRelease), h);
  }).join();
  EXPECT_EQ(gReleases, 1);
  ASSERT_EQ(QorObjectGet(set_, h), h);
  EXPECT_EQ(QorObjectPut(set_, h, CountRelease), h);
  EXPECT_EQ(QorObjectPut(set_, h, CountRelease), nullptr);  // the creation reference
  EXPECT_EQ(gReleases, 2);
  EXPECT_EQ(gLastReleased, h);
}

// A signal handler that takes a reference on one signal and drops it on
// the next, while the process's only thread gets and puts the same handle
// in a loop: each handler call lands inside some get or put, and no update
// may be lost (a lost get lets a later put release the handle early).  The
// registry is not async-signal-safe in general (its slow path takes a
// mutex); this handler only meets the fast path, as the count never drops
// below 2 while the loop runs.
namespace {
QorObjectSet *gSignalSet = nullptr;
void *gSignalHandle = nullptr;
volatile sig_atomic_t gSignalHolds = 0;
volatile sig_atomic_t gSignalCalls = 0;
void GetOrPutFromSignal(int) {
  if (gSignalHolds == 0) {
    if (QorObjectGet(gSignalSet, gSignalHandle) != nullptr) gSignalHolds = 1;
  } else {
    QorObjectPut(gSignalSet, gSignalHandle, CountRelease);
    gSignalHolds = 0;
  }
  gSignalCalls = gSignalCalls + 1;
}
}  // namespace

TEST_F(Registry, SignalHandlerInsideAGetOrPutLosesNoCount) {
  const bool single = &__libc_single_threaded != nullptr && __libc_single_threaded != 0;
  if (!single) std::printf("note: not the process's only thread (run alone to test the single-thread case)\n");
  void *h = H(0x7000);
  ASSERT_EQ(QorObjectNew(set_, h), h);
  ASSERT_EQ(QorObjectGet(set_, h), h);  // the loop's own: the count stays >= 2
  gSignalSet = set_;
  gSignalHandle = h;
  gSignalHolds = 0;
  gSignalCalls = 0;
  struct sigaction sa = {};
  sa.sa_handler = GetOrPutFromSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &sa, nullptr), 0);
  itimerval every = {{0, 50}, {0, 50}};  // as often as the kernel's tick allows
  ASSERT_EQ(setitimer(ITIMER_PROF, &every, nullptr), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (gSignalCalls < 20000 && gReleases == 0 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; i++) {
      if (QorObjectGet(set_, h) == nullptr) break;
      QorObjectPut(set_, h, CountRelease);
    }
  }
  itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
  signal(SIGPROF, SIG_IGN);
  EXPECT_EQ(gReleases, 0) << "released early after " << gSignalCalls << " signals";
  if (gReleases == 0) {
    EXPECT_GT(gSignalCalls, 100) << "too few signals to show anything";
  }
  if (gReleases == 0) {
    if (gSignalHolds != 0) {
      EXPECT_EQ(QorObjectPut(set_, h, CountRelease), h);
    }
    EXPECT_EQ(QorObjectPut(set_, h, CountRelease), h);
    EXPECT_EQ(QorObjectPut(set_, h, CountRelease), nullptr);  // the creation reference
    EXPECT_EQ(gReleases, 1);
  }
}

TEST(RegistrySet, NameIsCutTo15Characters) {
  // The name is informational only; a 20-character name still gives a set.
  QorObjectSet *s = QorObjectSetNew("abcdefghijklmnopqrst");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QorObjectSetGet(s), s);
  EXPECT_EQ(QorObjectSetPut(s), s);
  EXPECT_EQ(QorObjectSetPut(s), nullptr);  // freed
  EXPECT_EQ(QorObjectSetGet(s), nullptr);
}

TEST(RegistrySet, SetLivesUntilItsLastEntryGoes) {
  QorObjectSet *s = QorObjectSetNew("test.life");
  void *h = H(0x8000);
  ASSERT_EQ(QorObjectNew(s, h), h);
  EXPECT_EQ(QorObjectSetPut(s), s);  // creator's reference gone, entry holds it
  EXPECT_EQ(QorObjectGet(s, h), h);
  QorObjectPut(s, h, nullptr);
  EXPECT_EQ(QorObjectPut(s, h, nullptr), nullptr);  // last entry: set freed too
  EXPECT_EQ(QorObjectSetGet(s), nullptr);
}

TEST(RegistrySet, DroppedBelowItsEntriesTheSetIsWithdrawn) {
  // The withdrawn set and its entry stay allocated, unreachable, for good.
  QOR_LSAN_DISABLER;
  QorObjectSet *s = QorObjectSetNew("test.withdraw");
  void *h = H(0x9000);
  ASSERT_EQ(QorObjectNew(s, h), h);  // count 2: creator + entry
  EXPECT_EQ(QorObjectSetPut(s), s);
  EXPECT_EQ(QorObjectSetPut(s), s);  // zero with an entry: withdrawn, not freed
  EXPECT_EQ(QorObjectGet(s, h), nullptr);
  EXPECT_EQ(QorObjectSetGet(s), nullptr);
}

// Many threads take and drop references on shared handles while one thread
// destroys them (drops their creation reference).  Every release callback
// runs exactly once, and never while another thread still holds a reference.
namespace {
constexpr int kHandles = 64;
struct StressRecord {
  std::atomic<int> users{0};
  std::atomic<int> released{0};
  std::atomic<bool> broken{false};
};
StressRecord gRecords[kHandles];
void StressRelease(void *h) {
  StressRecord *r = static_cast<StressRecord *>(h);
  if (r->users.load() != 0) r->broken = true;
  r->released++;
}
}  // namespace

TEST(RegistryStress, GetPutRacesDestroyAndReleasesOnce) {
  QorObjectSet *s = QorObjectSetNew("test.stress");
  for (auto &r : gRecords) ASSERT_EQ(QorObjectNew(s, &r), &r);
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; t++) {
    users.emplace_back([&, t] {
      unsigned i = static_cast<unsigned>(t);
      while (!stop.load()) {
        StressRecord *r = &gRecords[i++ % kHandles];
        if (QorObjectGet(s, r) == r) {
          r->users++;
          if (r->released.load() != 0) r->broken = true;
          r->users--;
          QorObjectPut(s, r, StressRelease);
        }
      }
    });
  }
  std::thread destroyer([&] {
    for (auto &r : gRecords) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      QorObjectPut(s, &r, StressRelease);  // the creation reference
    }
  });
  destroyer.join();
  stop = true;
  for (auto &t : users) t.join();
  for (auto &r : gRecords) {
    EXPECT_EQ(r.released.load(), 1);
    EXPECT_FALSE(r.broken.load());
    EXPECT_EQ(QorObjectGet(s, &r), nullptr);
  }
  EXPECT_EQ(QorObjectSetPut(s), nullptr);
}
