// SPDX-License-Identifier: MIT
// The object registry under concurrent load, checked against a model.
//
// Eight threads mix gets, puts, creates and destroys on records shared by
// all of them and on records of their own, hold references across other
// operations, hand references to other threads to drop, and re-register the
// same addresses after release, while another thread grows and shrinks the
// registry with thousands of filler handles.  The model counts, per record,
// the references its users hold; the release callback checks that it runs
// once per registration, with no modelled reference left (so after the last
// put), on the thread whose put reports the release, and that it may call
// the registry; handles registered for the whole run are never refused.
// Run it under TSan for the memory-order side.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "qor/object.h"

namespace {

enum : int { kEmpty, kCreating, kLive, kReleased };

struct Record {
  std::atomic<int> phase{kEmpty};
  std::atomic<int> refs{0};           // modelled references: creation + held gets
  std::atomic<bool> creationRef{false};  // the creation reference is still to be dropped
  std::atomic<int> creations{0};
  std::atomic<int> releases{0};
  QorObjectSet *set = nullptr;  // null: the default set
};

constexpr int kThreads = 8;
constexpr int kShared = 8;
constexpr int kOwn = 4;  // per thread
Record gShared[kShared];
Record gOwn[kThreads][kOwn];
int gPinned[kThreads];  // registered for the whole run: every get must find them
std::atomic<int> gBroken{0};
std::atomic<void *> gHandoff{nullptr};
thread_local int tReleases = 0;  // release callbacks run on this thread
QorObjectSet *gAnchorSet;
QorObjectSet *gPinnedSet;
int gAnchor;

void Broken() { gBroken++; }

void ModelRelease(void *h) {
  Record *r = static_cast<Record *>(h);
  if (r->refs.load() != 0) Broken();            // a reference is still held
  if (r->phase.load() != kLive) Broken();       // released twice, or before it was live
  // No registry lock is held here: calling in must not deadlock.
  if (QorObjectGet(gAnchorSet, &gAnchor) != &gAnchor) Broken();
  QorObjectPut(gAnchorSet, &gAnchor, nullptr);
  r->releases++;
  tReleases++;
  r->phase.store(kReleased);
}

// Drops one modelled reference and checks who released.
void Drop(Record *r) {
  r->refs--;
  const int before = tReleases;
  const bool released = QorObjectPut(r->set, r, ModelRelease) == nullptr;
  if (tReleases != before + (released ? 1 : 0)) Broken();
}

bool Take(Record *r) {
  if (QorObjectGet(r->set, r) != r) return false;
  r->refs++;
  int p = r->phase.load();
  if (p != kCreating && p != kLive) Broken();  // a released registration was reachable
  return true;
}

void Create(Record *r) {
  int p = r->phase.load();
  if ((p != kEmpty && p != kReleased) || !r->phase.compare_exchange_strong(p, kCreating)) return;
  r->refs.store(1);
  r->creations++;
  if (QorObjectNew(r->set, r) != r) Broken();
  r->creationRef.store(true);
  r->phase.store(kLive);
}

void Destroy(Record *r) {
  if (r->phase.load() != kLive || !r->creationRef.exchange(false)) return;
  Drop(r);  // the creation reference
}

// Runs at least `ops` operations, and on until the filler is done.
void Worker(int self, std::atomic<bool> *fillerDone, int ops) {
  std::mt19937 rng(static_cast<unsigned>(self) * 7919u + 1);
  std::vector<Record *> held;
  for (int i = 0; i < ops || !fillerDone->load(); i++) {
    unsigned x = rng();
    Record *r = (x & 1) ? &gShared[(x >> 1) % kShared] : &gOwn[self][(x >> 1) % kOwn];
    switch ((x >> 8) % 8) {
      case 0:
        Create(r);
        break;
      case 1:
        Destroy(r);
        break;
      case 2:  // hold it across later operations
        if (held.size() < 4 && Take(r)) held.push_back(r);
        break;
      case 3:  // drop a held one, here or on another thread
        if (!held.empty()) {
          Record *h = held.back();
          held.pop_back();
          if (x & 0x10000) {
            void *prev = gHandoff.exchange(h);
            if (prev != nullptr) Drop(static_cast<Record *>(prev));
          } else {
            Drop(h);
          }
        }
        break;
      case 4: {
        void *prev = gHandoff.exchange(nullptr);
        if (prev != nullptr) Drop(static_cast<Record *>(prev));
        break;
      }
      default:  // the common call: validate, work, drop
        if (Take(r)) Drop(r);
        // A live handle is never refused, whatever the table is doing.
        if (QorObjectGet(gPinnedSet, &gPinned[self]) != &gPinned[self]) Broken();
        if (QorObjectPut(gPinnedSet, &gPinned[self], nullptr) != &gPinned[self]) Broken();
        break;
    }
  }
  for (Record *h : held) Drop(h);
}

// Grows the registry past several table sizes and empties it again, while
// the workers run, so their lock-free lookups meet resizes and unlinks.
void Filler(std::atomic<bool> *done) {
  QorObjectSet *s = QorObjectSetNew("stress.fill");
  // Handles are never dereferenced: any values serve.
  auto h = [](uintptr_t i) { return reinterpret_cast<void *>(0x40000000u + 64 * (i + 1)); };
  for (int round = 0; round < 3; round++) {
    const uintptr_t n = 3000u << round;
    for (uintptr_t i = 0; i < n; i++) {
      if (QorObjectNew(s, h(i)) == nullptr) Broken();
    }
    for (uintptr_t i = 0; i < n; i++) {
      if (QorObjectPut(s, h(i), nullptr) != nullptr) Broken();
    }
  }
  QorObjectSetPut(s);
  done->store(true);
}

}  // namespace

TEST(RegistryModel, EightThreadsReleaseOnceAfterTheLastPut) {
  QorObjectSet *shared = QorObjectSetNew("stress.shared");
  gAnchorSet = QorObjectSetNew("stress.anchor");
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(QorObjectNew(gAnchorSet, &gAnchor), &gAnchor);
  gPinnedSet = shared;
  for (int &p : gPinned) ASSERT_EQ(QorObjectNew(gPinnedSet, &p), &p);
  for (Record &r : gShared) r.set = shared;
  for (int t = 0; t < kThreads; t++) {
    for (Record &r : gOwn[t]) r.set = (t & 1) ? nullptr : shared;  // some in the default set
  }
  std::atomic<bool> fillerDone{false};
  std::vector<std::thread> ts;
  std::thread filler(Filler, &fillerDone);
  for (int t = 0; t < kThreads; t++) ts.emplace_back(Worker, t, &fillerDone, 20000);
  filler.join();
  for (auto &t : ts) t.join();
  void *last = gHandoff.exchange(nullptr);
  if (last != nullptr) Drop(static_cast<Record *>(last));
  auto finish = [](Record &r) {
    Destroy(&r);
    EXPECT_EQ(r.refs.load(), 0);
    EXPECT_EQ(r.releases.load(), r.creations.load());
    EXPECT_EQ(QorObjectGet(r.set, &r), nullptr);
  };
  int creations = 0;
  for (Record &r : gShared) {
    finish(r);
    creations += r.creations.load();
  }
  for (auto &own : gOwn) {
    for (Record &r : own) {
      finish(r);
      creations += r.creations.load();
    }
  }
  EXPECT_EQ(gBroken.load(), 0);
  EXPECT_GT(creations, kShared + kThreads * kOwn);  // addresses were registered again
  for (int &p : gPinned) EXPECT_EQ(QorObjectPut(gPinnedSet, &p, nullptr), nullptr);
  EXPECT_EQ(QorObjectPut(gAnchorSet, &gAnchor, nullptr), nullptr);
  EXPECT_EQ(QorObjectSetPut(gAnchorSet), nullptr);
  EXPECT_EQ(QorObjectSetPut(shared), nullptr);
}
