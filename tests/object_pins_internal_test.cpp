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
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/module.h"
#include "qor/object.h"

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
