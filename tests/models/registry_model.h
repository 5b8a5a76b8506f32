// SPDX-License-Identifier: MIT
// The registry's lock-free protocols (core/object.cpp) written again over
// Relacy's checked atomics, so that every interleaving and every
// reordering the C++ memory model allows (more than any ARM core does) is
// tried on them.  One entry, its records' payloads as checked variables
// (a read that no reference orders after a release's write is a data race,
// a read of a freed payload fails an assertion), the registry mutex as a
// checked mutex.  The steps follow the library's functions of the same
// names; each has the memory orders the library uses.
//
// A mutation weakens one named fence or order, or brings back a fault, at
// compile time (-DQOR_MUTATION_<NAME>); the model must then fail.  The
// CMakeLists.txt beside this file runs each model plain (it must pass) and
// once per mutation (it must fail).
#ifndef QOR_TESTS_MODELS_REGISTRY_MODEL_H
#define QOR_TESTS_MODELS_REGISTRY_MODEL_H

#include <relacy/relacy.hpp>

#include <cstdint>
#include <cstdio>

namespace model {

constexpr uint64_t kCountMask = 0xFFFFFFFFu;
inline uint32_t CountOf(uint64_t s) { return static_cast<uint32_t>(s & kCountMask); }
inline uint64_t GenOf(uint64_t s) { return s >> 32; }

constexpr int kNone = 0, kH1 = 1, kH2 = 2;  // handles; kNone: free entry
constexpr int kAlive = 1, kFreed = -1;     // payload values

// One registry entry and what the mutex guards.  The payload of the
// record registered as kH1 (and of kH2, for reuse) is a checked variable.
struct Registry {
  rl::atomic<uint64_t> state;  // generation << 32 | count
  rl::atomic<int> handle;
  rl::atomic<int> slot;        // the one pinner's slot: kH1 when it names the entry
  rl::mutex mu;
  rl::var<bool> orphan;        // under mu
  rl::var<int> kills;          // under mu: releases run
  rl::var<int> payload1;       // the kH1 record
  rl::var<int> payload2;       // the kH2 record

  void Init() {
    state($) = 1;  // generation 0, the creation reference
    handle($) = kH1;
    slot($) = kNone;
    orphan($) = false;
    kills($) = 0;
    payload1($) = kAlive;
    payload2($) = kAlive;
  }

  // A caller with a reference reads its record.
  void Use(int h) {
    const int v = h == kH1 ? payload1($) : payload2($);
    RL_ASSERT(v == kAlive);
  }

  // QorObjectKill: death moves the generation on; the release frees the
  // record.  Under mu.
  void Kill(int h) {
    const uint64_t s = state.load(rl::mo_relaxed, $);
#ifdef QOR_MUTATION_DEATH_KEEPS_GENERATION
    state.store(GenOf(s) << 32, rl::mo_release, $);
#else
    state.store((GenOf(s) + 1) << 32, rl::mo_release, $);
#endif
    orphan($) = false;
    kills($) = kills($) + 1;
    if (h == kH1) {
      payload1($) = kFreed;
    } else {
      payload2($) = kFreed;
    }
  }

  // QorObjectAllocAndInit on the entry, dead now: the same entry for kH2.
  // Under mu.
  void Reuse() {
#ifdef QOR_MUTATION_REUSE_PUBLISHED_RELAXED
    handle.store(kH2, rl::mo_relaxed, $);
    state.store((GenOf(state.load(rl::mo_relaxed, $)) << 32) | 1, rl::mo_relaxed, $);
#else
    handle.store(kH2, rl::mo_release, $);
    state.store((GenOf(state.load(rl::mo_relaxed, $)) << 32) | 1, rl::mo_release, $);
#endif
  }

  // QorObjectPinned, the killer's side of the store-then-load pair, after
  // the count went to 0.  The process-wide barrier is a seq_cst fence here
  // (and on the pin side: the fence it puts into the pinning thread).
  bool Pinned() {
#if !defined(QOR_FORM_SEQ_CST) && !defined(QOR_MUTATION_NO_KILLER_BARRIER)
    rl::atomic_thread_fence(rl::mo_seq_cst, $);
#endif
    return slot.load(rl::mo_seq_cst, $) == kH1;
  }

  // QorObjectNodeDrop: one reference less, under mu; true when it was the
  // last (count 0, same generation).
  bool Drop() {
    uint64_t s = state.load(rl::mo_acquire, $);
    for (;;) {
      const uint64_t next = CountOf(s) > 1 ? s - 1 : GenOf(s) << 32;
      if (state.compare_exchange_weak(s, next, rl::mo_seq_cst, $, rl::mo_acquire, $)) return CountOf(next) == 0;
    }
  }

  // QorObjectPutNoLock, under mu.
  void PutLocked(int h) {
    if (CountOf(state.load(rl::mo_relaxed, $)) == 0) return;  // an orphan holds no count
    if (!Drop()) return;
    if (Pinned()) {
      orphan($) = true;
      return;
    }
    Kill(h);
  }

  // QorObjectGetNoLock, under mu: adopts an orphan.
  bool GetLocked(int h) {
    if (handle.load(rl::mo_relaxed, $) != h) return false;
    uint64_t st = state.load(rl::mo_acquire, $);
    if (CountOf(st) == 0 && !orphan($)) return false;  // dead (unlinked)
    while (!state.compare_exchange_weak(st, st + 1, rl::mo_acq_rel, $, rl::mo_acquire, $)) {
    }
    orphan($) = false;
    return true;
  }

  // QorObjectFindFast's check of a found entry (QorObjectNodeIs).
  bool FindFast(int h, uint64_t *st) {
    const uint64_t s = state.load(rl::mo_acquire, $);
    if (CountOf(s) == 0 || handle.load(rl::mo_acquire, $) != h) return false;
    *st = s;
    return true;
  }

  // QorObjectGet.
  bool Get(int h) {
    uint64_t st;
    if (FindFast(h, &st)) {
      const uint64_t gen = GenOf(st);
      do {
        if (state.compare_exchange_weak(st, st + 1, rl::mo_acq_rel, $, rl::mo_acquire, $)) return true;
#ifdef QOR_MUTATION_GET_RETRIES_ON_ZERO
      } while (GenOf(st) == gen);
#else
      } while (GenOf(st) == gen && CountOf(st) != 0);
#endif
    }
    mu.lock($);
    const bool got = GetLocked(h);
    mu.unlock($);
    return got;
  }

  // QorObjectPut.
  void Put(int h) {
    uint64_t st;
    if (FindFast(h, &st)) {
      const uint64_t gen = GenOf(st);
      while (GenOf(st) == gen && CountOf(st) > 1) {
        if (state.compare_exchange_weak(st, st - 1, rl::mo_acq_rel, $, rl::mo_acquire, $)) return;
      }
    }
    mu.lock($);
    PutLocked(h);
    mu.unlock($);
  }

  // The pin side of the pair (QorObjectPinStoreLoad).
  uint64_t PinStoreLoad(int v) {
#ifdef QOR_FORM_SEQ_CST
#ifdef QOR_MUTATION_PIN_STORE_RELEASE
    slot.store(v, rl::mo_release, $);
#else
    slot.store(v, rl::mo_seq_cst, $);
#endif
    return state.load(rl::mo_seq_cst, $);
#else
    slot.store(v, rl::mo_release, $);
#ifndef QOR_MUTATION_NO_PIN_BARRIER
    rl::atomic_thread_fence(rl::mo_seq_cst, $);  // what the killer's barrier puts here
#endif
    return state.load(rl::mo_acquire, $);
#endif
  }

  // QorObjectUnpinSlow: the pinner that cleared its slot and read count 0.
  void UnpinSlow(uint64_t st) {
    mu.lock($);
#ifdef QOR_MUTATION_UNPIN_SKIPS_RECHECK
    const bool ours = !Pinned();
    (void)st;
#else
    const bool ours = orphan($) && state.load(rl::mo_relaxed, $) == st && !Pinned();
#endif
    if (ours) Kill(kH1);
    mu.unlock($);
  }

  // ObjectPin of kH1 into the slot; false when it falls back (and the
  // model's caller then stops).
  bool Pin() {
    uint64_t st;
    if (!FindFast(kH1, &st)) return false;
    uint64_t now = PinStoreLoad(kH1);
    if (GenOf(now) == GenOf(st) && CountOf(now) != 0) return true;
    now = PinStoreLoad(kNone);
    if (CountOf(now) == 0) UnpinSlow(now);
    return false;
  }

  // ObjectUnpin.
  void Unpin() {
    const uint64_t st = PinStoreLoad(kNone);
    if (CountOf(st) == 0) UnpinSlow(st);
  }
};

// Runs model T; prints and returns the verdict.  Exhaustive by default;
// with `preemptions` > 0, every schedule with at most that many
// preemptions (three threads' full search takes too long for CI), and
// every memory-model choice in each.
template <typename T>
int Run(const char *name, unsigned preemptions = 0) {
  rl::test_params p;
  p.search_type = preemptions == 0 ? rl::sched_full : rl::sched_bound;
  if (preemptions != 0) p.context_bound = preemptions;
  const bool ok = rl::simulate<T>(p);
  std::printf("%s: %s\n", name, ok ? "model holds" : "MODEL FAILED");
  return ok ? 0 : 1;
}

}  // namespace model

#endif  // QOR_TESTS_MODELS_REGISTRY_MODEL_H
