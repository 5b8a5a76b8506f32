// SPDX-License-Identifier: MIT
// The lock-free get and put against the last put: a reader's get races the
// owner's put of the creation reference.  Exactly one release, and a
// reader whose get succeeded uses a live record.
// Mutation GET_RETRIES_ON_ZERO: the get retries its swap on a count of 0
// (it revives an entry that a put under the mutex is killing).
#include "registry_model.h"

struct GetPut : rl::test_suite<GetPut, 2> {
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
    }
  }
  void after() { RL_ASSERT(r.kills($) == 1); }
};

int main() { return model::Run<GetPut>("get/put fast path"); }
