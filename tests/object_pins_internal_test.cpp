// SPDX-License-Identifier: MIT
// The module frame's scoped references (qor::ObjectPin / ObjectUnpin, what
// ObjectRef uses) under concurrent load, checked against a model.
//
// Eight threads pin records shared by all of them, hold pins across other
// operations (more at once than a thread has slots, so some pins are
// counted), drop them in any order, and destroy and re-create the records
// meanwhile, mixing in counted gets and puts.  The release callback checks
// that it runs once per registration, with no modelled reference left, on
// the thread whose unpin or put reports the release (an unpin after the
// destroy is that thread).  Run it under TSan for the memory-order side.
#include <errno.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "core/module.h"
#include "qor/cachebuffer.h"
#include "qor/msgqueue.h"
#include "qor/object.h"
#include "support/defaultlog.h"

namespace {

enum : int { kEmpty, kCreating, kLive, kReleased };

struct Record {
  std::atomic<int> phase{kEmpty};
  std::atomic<int> refs{0};  // modelled references: creation + pins + counted gets
  std::atomic<bool> creationRef{false};
  std::atomic<int> creations{0};
  std::atomic<int> releases{0};
};

constexpr int kThreads = 8;
constexpr int kRecords = 6;
Record gRecords[kRecords];
QorObjectSet *gSet;
int gAnchor;  // registered for the whole run
std::atomic<int> gBroken{0};
thread_local int tReleases = 0;

void Broken() { gBroken++; }

void ModelRelease(void *h) {
  Record *r = static_cast<Record *>(h);
  if (r->refs.load() != 0) Broken();
  if (r->phase.load() != kLive) Broken();
  // No registry lock is held: a pin must work here.
  uintptr_t tok;
  if (qor::ObjectPin(gSet, &gAnchor, &tok) != &gAnchor) Broken();
  if (qor::ObjectUnpin(gSet, &gAnchor, nullptr, tok)) Broken();
  r->releases++;
  tReleases++;
  r->phase.store(kReleased);
}

void Check(Record *r) {
  int p = r->phase.load();
  if (p != kCreating && p != kLive) Broken();  // a released registration was reachable
}

struct Held {
  Record *r;
  uintptr_t token;  // ~0: a counted reference taken with QorObjectGet
};
constexpr uintptr_t kCounted = ~static_cast<uintptr_t>(0);

bool Take(Record *r, bool pin, Held *out) {
  uintptr_t tok = kCounted;
  void *got = pin ? qor::ObjectPin(gSet, r, &tok) : QorObjectGet(gSet, r);
  if (got != r) return false;
  r->refs++;
  Check(r);
  *out = {r, tok};
  return true;
}

void Drop(const Held &h) {
  h.r->refs--;
  const int before = tReleases;
  const bool released = h.token == kCounted ? QorObjectPut(gSet, h.r, ModelRelease) == nullptr
                                            : qor::ObjectUnpin(gSet, h.r, ModelRelease, h.token);
  if (tReleases != before + (released ? 1 : 0)) Broken();
}

void Create(Record *r) {
  int p = r->phase.load();
  if ((p != kEmpty && p != kReleased) || !r->phase.compare_exchange_strong(p, kCreating)) return;
  r->refs.store(1);
  r->creations++;
  if (QorObjectNew(gSet, r) != r) Broken();
  r->creationRef.store(true);
  r->phase.store(kLive);
}

void Destroy(Record *r) {
  if (r->phase.load() != kLive || !r->creationRef.exchange(false)) return;
  Drop({r, kCounted});
}

void Worker(int self, int ops) {
  std::mt19937 rng(static_cast<unsigned>(self) * 104729u + 3);
  std::vector<Held> held;
  for (int i = 0; i < ops; i++) {
    unsigned x = rng();
    Record *r = &gRecords[(x >> 1) % kRecords];
    Held h;
    switch ((x >> 8) % 8) {
      case 0:
        Create(r);
        break;
      case 1:
        Destroy(r);
        break;
      case 2:  // hold across later operations; up to 9, beyond a thread's slots
        if (held.size() < 9 && Take(r, (x & 0x10000) != 0, &h)) held.push_back(h);
        break;
      case 3:  // drop a held one, in any order
        if (!held.empty()) {
          size_t k = (x >> 17) % held.size();
          Held d = held[k];
          held.erase(held.begin() + static_cast<long>(k));
          Drop(d);
        }
        break;
      default:  // the common call: validate, work, drop
        if (Take(r, true, &h)) Drop(h);
        break;
    }
  }
  for (const Held &h : held) Drop(h);
}

}  // namespace

TEST(RegistryPins, EightThreadsReleaseOnceAfterTheLastReference) {
  gSet = QorObjectSetNew("stress.pins");
  ASSERT_NE(gSet, nullptr);
  ASSERT_EQ(QorObjectNew(gSet, &gAnchor), &gAnchor);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) ts.emplace_back(Worker, t, 20000);
  for (auto &t : ts) t.join();
  int creations = 0;
  for (Record &r : gRecords) {
    Destroy(&r);
    EXPECT_EQ(r.refs.load(), 0);
    EXPECT_EQ(r.releases.load(), r.creations.load());
    EXPECT_EQ(QorObjectGet(gSet, &r), nullptr);
    creations += r.creations.load();
  }
  EXPECT_EQ(gBroken.load(), 0);
  EXPECT_GT(creations, kRecords);  // addresses were registered again
  EXPECT_EQ(QorObjectPut(gSet, &gAnchor, nullptr), nullptr);
  EXPECT_EQ(QorObjectSetPut(gSet), nullptr);
}

// A pin held by one thread keeps a destroyed record alive, and that
// thread's unpin runs the release; a new pin during that time is granted.
TEST(RegistryPins, LastUnpinAfterTheDestroyReleasesOnItsThread) {
  QorObjectSet *set = QorObjectSetNew("pins.last");
  ASSERT_NE(set, nullptr);
  static int rec;
  static std::atomic<int> released{0};
  released = 0;
  ASSERT_EQ(QorObjectNew(set, &rec), &rec);
  auto release = [](void *) { released++; };
  uintptr_t tok = 0;
  ASSERT_EQ(qor::ObjectPin(set, &rec, &tok), &rec);
  EXPECT_NE(tok, 0u);  // a slot, not the count
  std::thread([&] { EXPECT_NE(QorObjectPut(set, &rec, release), nullptr); }).join();  // the creation reference
  EXPECT_EQ(released.load(), 0);
  uintptr_t tok2 = 0;
  ASSERT_EQ(qor::ObjectPin(set, &rec, &tok2), &rec);  // still valid: a reference holds it
  EXPECT_FALSE(qor::ObjectUnpin(set, &rec, release, tok2));
  EXPECT_TRUE(qor::ObjectUnpin(set, &rec, release, tok));
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(qor::ObjectPin(set, &rec, &tok), nullptr);
  EXPECT_EQ(QorObjectSetPut(set), nullptr);
}

// A thread's next pin of the handle it pinned last starts from that entry.
// Once the handle is destroyed and its entry serves another registration
// (dead entries are reused most recent first), that entry must not vouch
// for the old handle, in this set or in another; the same address
// registered again is found again.
TEST(RegistryPins, TheLastPinnedEntryVouchesOnlyForItsOwnRegistration) {
  QorObjectSet *set = QorObjectSetNew("pins.hint");
  QorObjectSet *other = QorObjectSetNew("pins.hint2");
  ASSERT_NE(set, nullptr);
  ASSERT_NE(other, nullptr);
  static int a, b;
  uintptr_t tok = 0;
  ASSERT_EQ(QorObjectNew(set, &a), &a);
  ASSERT_EQ(qor::ObjectPin(set, &a, &tok), &a);
  EXPECT_FALSE(qor::ObjectUnpin(set, &a, nullptr, tok));
  EXPECT_EQ(QorObjectPut(set, &a, nullptr), nullptr) << "destroyed";
  struct Case {
    QorObjectSet *regSet;
    void *regHandle;
  } cases[] = {{set, &b}, {other, &a}};
  for (const Case &c : cases) {
    ASSERT_EQ(QorObjectNew(c.regSet, c.regHandle), c.regHandle);
    EXPECT_EQ(qor::ObjectPin(set, &a, &tok), nullptr) << "a destroyed handle stays refused";
    EXPECT_EQ(QorObjectGet(set, &a), nullptr);
    ASSERT_EQ(qor::ObjectPin(c.regSet, c.regHandle, &tok), c.regHandle);
    EXPECT_FALSE(qor::ObjectUnpin(c.regSet, c.regHandle, nullptr, tok));
    EXPECT_EQ(QorObjectPut(c.regSet, c.regHandle, nullptr), nullptr);
  }
  ASSERT_EQ(QorObjectNew(set, &a), &a);
  ASSERT_EQ(qor::ObjectPin(set, &a, &tok), &a) << "registered again: found again";
  EXPECT_FALSE(qor::ObjectUnpin(set, &a, nullptr, tok));
  EXPECT_EQ(QorObjectPut(set, &a, nullptr), nullptr);
  EXPECT_EQ(QorObjectSetPut(other), nullptr);
  EXPECT_EQ(QorObjectSetPut(set), nullptr);
}

// The process-wide barrier refused after start-up: a sandbox installs a
// seccomp filter that makes membarrier fail with EPERM once the registry
// has chosen it.  In a child (the filter cannot be taken back): a pinned
// entry whose last reference goes is not released while pinned, and is
// released once the pin goes (and each thread has made a call since); a burst of destroys afterwards releases each
// record at once; a cache buffer and a queue used from two threads do not
// wait for ever.  An alarm turns a hang into a failure.
namespace {

std::atomic<int> gRefusedReleases{0};
void CountRefusedRelease(void *) { gRefusedReleases++; }

int RefuseMembarrier() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) return -1;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0) == -1 && errno == EPERM ? 0 : -1;
}

int UnderARefusedBarrier() {
  alarm(20);
  QorObjectSet *set = QorObjectSetNew("pins.refused");
  if (set == nullptr) _exit(2);
  static int h;
  if (QorObjectNew(set, &h) != &h) _exit(3);
  QorCacheBuffer *b = QorCacheBufferCreate(64, 0);
  if (b == nullptr || QorCacheBufferPutData(b, "ab", 2) != 2) _exit(4);  // locked by this thread first
  std::atomic<int> stage{0};
  int fail = 0;
  std::thread pinner([&] {
    uintptr_t tok = 0;
    if (qor::ObjectPin(set, &h, &tok) != &h) fail = 10;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    if (gRefusedReleases.load() != 0) fail = 11;  // released while pinned
    qor::ObjectUnpin(set, &h, CountRefusedRelease, tok);
    char c[2];
    if (QorCacheBufferGetData(b, c, 2) != 2 || c[0] != 'a') fail = 12;  // the second thread on the buffer
    static int other;
    if (QorObjectNew(set, &other) != &other) fail = 13;
    tok = 0;
    if (qor::ObjectPin(set, &other, &tok) != &other) fail = 14;
    qor::ObjectUnpin(set, &other, nullptr, tok);
    QorObjectPut(set, &other, nullptr);
    stage = 3;
    while (stage.load() != 4) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  if (RefuseMembarrier() != 0) _exit(5);
  if (QorObjectPut(set, &h, CountRefusedRelease) != &h) _exit(6);  // pinned: not released
  if (gRefusedReleases.load() != 0) _exit(7);
  stage = 2;
  while (stage.load() != 3) std::this_thread::yield();
  if (fail != 0) _exit(fail);
  // Released once the pin went and every thread that pinned before the
  // refusal has made a call since (this one's pins were of the barrier's
  // time, and no barrier orders them now).
  if (QorCacheBufferGetLen(b) != 0) _exit(9);
  if (gRefusedReleases.load() != 1) _exit(8);
  // A burst of destroys while the other thread lives (and has pinned).
  static int many[100];
  for (int &m : many) {
    if (QorObjectNew(set, &m) != &m) _exit(20);
    uintptr_t tok = 0;
    if (qor::ObjectPin(set, &m, &tok) != &m) _exit(21);
    qor::ObjectUnpin(set, &m, nullptr, tok);
    if (QorObjectPut(set, &m, CountRefusedRelease) != nullptr) _exit(22);
  }
  if (gRefusedReleases.load() != 101) _exit(23);
  QorMessageQueue *q = QorMessageQueueCreate("pins.refused", 4);
  uintptr_t msg = 0;
  if (q == nullptr || QorMessageQueueSendMsg(q, 7) != 0 || QorMessageQueueReceiveMsg(q, &msg, 1000) != 0 || msg != 7)
    _exit(24);
  stage = 4;
  pinner.join();
  QorMessageQueueDestroy(q);
  QorCacheBufferDestroy(b);
  return 0;
}

}  // namespace

TEST(RegistryPins, ABarrierRefusedAfterStartUpNeitherHangsNorFreesAPinnedEntry) {
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0) <= 0)
    std::printf("note: this kernel has no membarrier: the seq_cst forms are used from the start\n");
  QorObjectSetPut(QorObjectSetNew("pins.first"));  // the registry has chosen its barrier before the fork
  const qortest::ChildRun child = qortest::RunInChild(UnderARefusedBarrier);
  if (child.status == 5) GTEST_SKIP() << "no seccomp filter can be installed here (an emulator's user mode)";
  EXPECT_EQ(child.signal, 0) << "14 (SIGALRM): something waited for ever";
  EXPECT_EQ(child.status, 0) << "6-8: a pinned entry released early or never; 1x: the pinner; 2x: the burst";
}
