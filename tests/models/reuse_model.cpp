// SPDX-License-Identifier: MIT
// The reuse of a killed entry: a stale reader validates kH1 while the owner
// puts its last reference and the registry registers kH2 on the same
// entry.  The reader's swap must fail on the new registration.
// Mutations: DEATH_KEEPS_GENERATION (a death that does not move the
// generation on: the stale swap succeeds on kH2's registration);
// REUSE_PUBLISHED_RELAXED (the reuse publishes `handle` and `state`
// relaxed: a reader may see the new state with the old handle).
#include "registry_model.h"

struct Reuse : rl::test_suite<Reuse, 2> {
  model::Registry r;
  void before() { r.Init(); }
  void thread(unsigned self) {
    if (self == 0) {
      if (r.Get(model::kH1)) {
        r.Use(model::kH1);
        r.Put(model::kH1);
      }
    } else {
      r.Put(model::kH1);
      r.mu.lock($);
      if (r.kills($) == 1) r.Reuse();  // dead: the next registration takes the entry
      r.mu.unlock($);
    }
  }
  void after() { RL_ASSERT(r.kills($) == 1); }
};

int main() { return model::Run<Reuse>("reuse of a killed entry"); }
