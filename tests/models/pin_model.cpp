// SPDX-License-Identifier: MIT
// The pin/kill store-then-load pairing (Dekker's pattern): a pin of kH1
// races the put of its last reference.  Either the killer sees the slot
// (and leaves an orphan that the unpin releases) or the pinner sees the
// count of 0 (and falls back): exactly one release, never while pinned.
// Built twice: with the barrier (the default form) and with the seq_cst
// form (QOR_FORM_SEQ_CST: no barrier, or after it was refused).
// Mutations: NO_KILLER_BARRIER (the killer's process-wide barrier
// dropped: a pinned entry is killed); NO_PIN_BARRIER (the pinner's side
// left unordered); PIN_STORE_RELEASE (seq_cst form: the slot store only
// release).
#include "registry_model.h"

struct Pin : rl::test_suite<Pin, 2> {
  model::Registry r;
  void before() { r.Init(); }
  void thread(unsigned self) {
    if (self == 0) {
      if (r.Pin()) {
        r.Use(model::kH1);
        r.Unpin();
      }
    } else {
      r.Put(model::kH1);
    }
  }
  void after() { RL_ASSERT(r.kills($) == 1); }
};

int main() { return model::Run<Pin>("pin/kill pairing"); }
