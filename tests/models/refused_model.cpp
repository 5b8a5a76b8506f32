// SPDX-License-Identifier: MIT
// A barrier refused while a pin of the barrier's time is in flight: the
// pinner stored its slot and read the count with nothing but the barrier
// to order the two, and the killer's barrier fails (a seccomp filter).
// The killer gives the barrier up, and since the pinner's record has not
// settled (no seq_cst store-then-load of its owner since), a scan that
// finds no slot cannot be sure: it parks the entry as an orphan instead of
// freeing it.  The pinner's next call (seq_cst form, settling its record)
// releases it.  Never a release while pinned; at most one release (a
// pinner that never calls again leaves the orphan parked).
// Mutation UNSETTLED_SCAN_TRUSTED: the killer frees on a scan that found
// no slot although the record has not settled.
#include "registry_model.h"

struct Refused : rl::test_suite<Refused, 2> {
  model::Registry r;
  rl::atomic<bool> asym;     // the barrier is in use (gPinsAsym)
  rl::atomic<bool> settled;  // the pinner's record (QorObjectPins::settled)

  void before() {
    r.Init();
    asym($) = true;
    settled($) = false;
  }

  // QorObjectPinStoreLoad with the barrier refused: its asymmetric form has
  // no fence (the barrier that would have put one there failed).
  uint64_t StoreLoad(int v) {
    if (asym.load(rl::mo_relaxed, $)) {
      r.slot.store(v, rl::mo_release, $);
      return r.state.load(rl::mo_acquire, $);
    }
    if (!settled.load(rl::mo_relaxed, $)) settled.store(true, rl::mo_release, $);
    r.slot.store(v, rl::mo_seq_cst, $);
    return r.state.load(rl::mo_seq_cst, $);
  }

  // QorObjectPinned after the refusal: 0 free, 1 pinned, 2 unsure.
  int Scan(bool self) {
    if (r.slot.load(rl::mo_seq_cst, $) == model::kH1) return 1;
#ifndef QOR_MUTATION_UNSETTLED_SCAN_TRUSTED
    if (!self && !settled.load(rl::mo_acquire, $)) return 2;
#endif
    (void)self;
    return 0;
  }

  void thread(unsigned me) {
    if (me == 0) {  // the pinner
      uint64_t st;
      if (!r.FindFast(model::kH1, &st)) return;
      const uint64_t now = StoreLoad(model::kH1);
      if (model::GenOf(now) != model::GenOf(st) || model::CountOf(now) == 0) {
        StoreLoad(model::kNone);
        return;
      }
      r.Use(model::kH1);
      const uint64_t after = StoreLoad(model::kNone);  // its next call
      if (model::CountOf(after) != 0) return;
      r.mu.lock($);  // QorObjectUnpinSlow: its own record does not count
      if (r.orphan($) && r.state.load(rl::mo_relaxed, $) == after && Scan(true) == 0) r.Kill(model::kH1);
      r.mu.unlock($);
    } else {  // the killer: the last put, its barrier refused
      r.mu.lock($);
      if (r.Drop()) {
        asym.store(false, rl::mo_seq_cst, $);
        if (Scan(false) != 0) {
          r.orphan($) = true;  // pinned, or parked: not freed on a guess
        } else {
          r.Kill(model::kH1);
        }
      }
      r.mu.unlock($);
    }
  }
  void after() { RL_ASSERT(r.kills($) <= 1); }
};

int main() { return model::Run<Refused>("barrier refused mid-pin"); }
