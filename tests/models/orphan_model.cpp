// SPDX-License-Identifier: MIT
// Orphan adoption: kH1 is pinned when its last reference goes, so it stays
// an orphan; a get adopts it (under the mutex) while the pinner's unpin
// finds the count of 0 and tries to release it.  Exactly one release,
// after the getter's reference too.
// Mutations: UNPIN_SKIPS_RECHECK (the unpin releases without checking
// under the mutex that the orphan is still the one it saw);
// GET_RETRIES_ON_ZERO (the lock-free get adopts by itself, without the
// mutex).
#include "registry_model.h"

struct Orphan : rl::test_suite<Orphan, 3> {
  model::Registry r;
  void before() {
    r.Init();
    r.slot($) = model::kH1;  // pinned before the race begins
  }
  void thread(unsigned self) {
    if (self == 0) {
      r.Put(model::kH1);
    } else if (self == 1) {
      r.Use(model::kH1);
      r.Unpin();
    } else {
      if (r.Get(model::kH1)) {
        r.Use(model::kH1);
        r.Put(model::kH1);
      }
    }
  }
  void after() { RL_ASSERT(r.kills($) == 1); }
};

int main() { return model::Run<Orphan>("orphan adoption", 4); }
