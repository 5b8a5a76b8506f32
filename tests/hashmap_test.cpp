// SPDX-License-Identifier: MIT
// The hash map through its public API: results, collisions, removal,
// iteration, the destroy lines, and a long differential run against
// std::unordered_map.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/hashmap.h"
#include "support/capture.h"

using qortest::CaptureStdout;
using qortest::MaskTime;

namespace {

// Small integers stand in for pointers, and no test dereferences them. Val(0) is in practice the
// null pointer, so a loop that starts at 0 also stores a null value.
void *Val(uintptr_t v) { return reinterpret_cast<void *>(v); }

// A fresh map, emptied quietly and freed at the end of the test.
struct Map {
  // Each Map owns its table, so a test must not pass h.m to hashmap_destroy itself: the destructor
  // would destroy it a second time. Tests of destroy create a bare table instead.
  hashmap_table *m = hashmap_create();
  ~Map() {
    // Emptying comes first because hashmap_destroy prints an error line for each entry it still
    // finds. Without this step every test that leaves entries behind would write to stdout.
    hashmap_remove_all(m);
    hashmap_destroy(m, nullptr, nullptr);
  }
};

// Makes a captured line comparable with DestroyLine. Besides the time, the bracketed number before
// "key " becomes NNNN, so "][0123]key abc" turns into "][NNNN]key abc". Only a field of exactly
// four digits matches; a shorter or longer one stays as it is and the comparison fails.
std::string MaskLine(const std::string &text) {
  return std::regex_replace(MaskTime(text), std::regex("\\]\\[[0-9]{4}\\]key "), "][NNNN]key ");
}

// Builds one whole masked line, colour codes included. The newline stands before the colour reset,
// so the expected text of several entries is simply these strings joined in order. The caller
// gives the value as eight lowercase hex digits.
std::string DestroyLine(const std::string &key, const char *hex) {
  return "[QOR][time:S:MMM]\033[0;31m[ERROR][hashmap_destroy][NNNN]key " + key + " data " + hex + "\n\033[0m";
}

}  // namespace

TEST(HashmapBasics, NewMapIsEmpty) {
  Map h;
  EXPECT_EQ(hashmap_size(h.m), 0);
  int calls = 0;
  // A lambda without captures converts to a plain function pointer, so its state has to travel
  // through the arg pointer.
  auto count = [](void *, void *arg) -> int32_t {
    ++*static_cast<int *>(arg);
    return 0;
  };
  // Iterating over nothing is reported as not found rather than as 0, and the callback is not
  // called.
  EXPECT_EQ(hashmap_iterate(h.m, count, &calls), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(calls, 0);
  // The non-null start value shows that a miss writes null to the out argument instead of leaving
  // it alone.
  void *v = Val(5);
  EXPECT_EQ(hashmap_get(h.m, "abc", &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
  v = Val(5);
  EXPECT_EQ(hashmap_remove(h.m, "abc", &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(hashmap_remove_all(h.m), 0);
  // A null map counts as an empty one for size and iterate, whereas put, get, remove and
  // remove_all answer it with QOR_HASHMAP_INVALID.
  EXPECT_EQ(hashmap_size(nullptr), 0);
  EXPECT_EQ(hashmap_iterate(nullptr, count, &calls), QOR_HASHMAP_NOT_FOUND);
}

TEST(HashmapBasics, PutKeepsTheFirstValueAndNullIsAValue) {
  Map h;
  EXPECT_EQ(hashmap_put(h.m, "abc", Val(1)), 0);
  EXPECT_EQ(hashmap_put(h.m, "abc", Val(2)), QOR_HASHMAP_EXISTS);
  // A stored null looks the same as a miss in the out argument. Only the return code, 0 against
  // QOR_HASHMAP_NOT_FOUND, tells them apart.
  EXPECT_EQ(hashmap_put(h.m, "nothing", nullptr), 0);
  EXPECT_EQ(hashmap_put(h.m, "", Val(3)), 0);  // the empty key is a key
  EXPECT_EQ(hashmap_size(h.m), 3);
  void *v = nullptr;
  EXPECT_EQ(hashmap_get(h.m, "abc", &v), 0);
  EXPECT_EQ(v, Val(1));
  v = Val(9);
  EXPECT_EQ(hashmap_get(h.m, "nothing", &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(hashmap_get(h.m, "", &v), 0);
  EXPECT_EQ(v, Val(3));
  // Keys are copied: the caller's buffer may change afterwards.
  char buf[] = "temp";
  EXPECT_EQ(hashmap_put(h.m, buf, Val(4)), 0);
  buf[0] = 'x';
  EXPECT_EQ(hashmap_get(h.m, "temp", &v), 0);
  EXPECT_EQ(v, Val(4));
  // The changed buffer now spells "xemp". A miss here shows that the stored key did not change
  // with it.
  EXPECT_EQ(hashmap_get(h.m, "xemp", &v), QOR_HASHMAP_NOT_FOUND);
}

TEST(HashmapBasics, NullArgumentsAreRefused) {
  Map h;
  ASSERT_EQ(hashmap_put(h.m, "abc", Val(1)), 0);
  void *v = Val(7);
  EXPECT_EQ(hashmap_put(nullptr, "abc", Val(1)), QOR_HASHMAP_INVALID);
  EXPECT_EQ(hashmap_put(h.m, nullptr, Val(1)), QOR_HASHMAP_INVALID);
  // Even a refused get clears the out argument, so v is set to 7 again before the next call is
  // checked.
  EXPECT_EQ(hashmap_get(nullptr, "abc", &v), QOR_HASHMAP_INVALID);
  EXPECT_EQ(v, nullptr);
  v = Val(7);
  EXPECT_EQ(hashmap_get(h.m, nullptr, &v), QOR_HASHMAP_INVALID);
  EXPECT_EQ(v, nullptr);
  // The out argument is required for get but optional for remove, which other tests call with
  // null.
  EXPECT_EQ(hashmap_get(h.m, "abc", nullptr), QOR_HASHMAP_INVALID);
  EXPECT_EQ(hashmap_remove(nullptr, "abc", nullptr), QOR_HASHMAP_INVALID);
  EXPECT_EQ(hashmap_remove(h.m, nullptr, nullptr), QOR_HASHMAP_INVALID);
  EXPECT_EQ(hashmap_remove_all(nullptr), QOR_HASHMAP_INVALID);
  EXPECT_EQ(hashmap_iterate(h.m, nullptr, nullptr), QOR_HASHMAP_INVALID);
  // There is no result to check: the call only has to return.
  hashmap_destroy(nullptr, nullptr, nullptr);
  // None of the refused calls added, replaced or removed an entry.
  EXPECT_EQ(hashmap_size(h.m), 1);
}

TEST(HashmapCollisions, KeysOfOneHomeSlotAreBothFound) {
  // "key" and "name" share home slot 156 (in 256 and in 512 slots).
  Map h;
  ASSERT_EQ(hashmap_put(h.m, "key", Val(1)), 0);
  ASSERT_EQ(hashmap_put(h.m, "name", Val(2)), 0);
  void *v = nullptr;
  EXPECT_EQ(hashmap_get(h.m, "key", &v), 0);
  EXPECT_EQ(v, Val(1));
  EXPECT_EQ(hashmap_get(h.m, "name", &v), 0);
  EXPECT_EQ(v, Val(2));
  // "name" stands behind "key": destroy, highest slot first, says so.
  hashmap_table *m = hashmap_create();
  hashmap_put(m, "key", Val(1));
  hashmap_put(m, "name", Val(2));
  // The table is a separate one because destroy frees it. It is left full on purpose, since the
  // printed order is what reveals the slots: "name" in 157 comes before "key" in 156.
  std::string out = MaskLine(CaptureStdout([&] { hashmap_destroy(m, nullptr, nullptr); }));
  EXPECT_EQ(out, DestroyLine("name", "00000002") + DestroyLine("key", "00000001"));
}

TEST(HashmapCollisions, PutAfterRemovingTheKeyInFrontFindsTheKeyBehind) {
  // Removing "key" frees slot 156 in front of "name".  A new put of "name"
  // must still see "name" in 157 instead of storing it a second time.
  Map h;
  ASSERT_EQ(hashmap_put(h.m, "key", Val(1)), 0);
  ASSERT_EQ(hashmap_put(h.m, "name", Val(2)), 0);
  ASSERT_EQ(hashmap_remove(h.m, "key", nullptr), 0);
  EXPECT_EQ(hashmap_put(h.m, "name", Val(3)), QOR_HASHMAP_EXISTS);
  EXPECT_EQ(hashmap_size(h.m), 1);
  void *v = nullptr;
  EXPECT_EQ(hashmap_get(h.m, "name", &v), 0);
  EXPECT_EQ(v, Val(2));
  // Removal hands back 2, the value of the first put, not the refused 3. The miss that follows
  // shows that no second copy of "name" was left on the path.
  EXPECT_EQ(hashmap_remove(h.m, "name", &v), 0);
  EXPECT_EQ(v, Val(2));
  EXPECT_EQ(hashmap_get(h.m, "name", &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(hashmap_size(h.m), 0);
  // And "key" can come back into the hole.
  EXPECT_EQ(hashmap_put(h.m, "key", Val(4)), 0);
  EXPECT_EQ(hashmap_get(h.m, "key", &v), 0);
  EXPECT_EQ(v, Val(4));
}

TEST(HashmapRemove, OutArgumentAndRemoveAll) {
  Map h;
  ASSERT_EQ(hashmap_put(h.m, "a", Val(1)), 0);
  ASSERT_EQ(hashmap_put(h.m, "b", Val(2)), 0);
  ASSERT_EQ(hashmap_put(h.m, "c", Val(3)), 0);
  EXPECT_EQ(hashmap_remove(h.m, "a", nullptr), 0);
  EXPECT_EQ(hashmap_remove(h.m, "a", nullptr), QOR_HASHMAP_NOT_FOUND);
  void *v = nullptr;
  EXPECT_EQ(hashmap_remove(h.m, "b", &v), 0);
  EXPECT_EQ(v, Val(2));
  EXPECT_EQ(hashmap_size(h.m), 1);
  // remove_all empties the map, which stays usable.
  for (int i = 0; i < 300; i++) ASSERT_EQ(hashmap_put(h.m, std::to_string(i).c_str(), Val(i)), 0);
  EXPECT_EQ(hashmap_remove_all(h.m), 0);
  EXPECT_EQ(hashmap_size(h.m), 0);
  EXPECT_EQ(hashmap_get(h.m, "c", &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(hashmap_get(h.m, "299", &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(hashmap_put(h.m, "c", Val(5)), 0);
  EXPECT_EQ(hashmap_get(h.m, "c", &v), 0);
  EXPECT_EQ(v, Val(5));
  // The map holds "c" again at this point, so the empty output shows that remove_all prints
  // nothing even for an entry it drops.
  EXPECT_EQ(CaptureStdout([&] { hashmap_remove_all(h.m); }), "");  // quiet
}

TEST(HashmapIterate, VisitsEachValueOnceAndStopsOnAStatus) {
  Map h;
  // The values 1 to 50 are all different, so a skipped entry or one visited twice shows up in the
  // sorted list below.
  for (uintptr_t i = 1; i <= 50; i++) ASSERT_EQ(hashmap_put(h.m, ("k" + std::to_string(i)).c_str(), Val(i)), 0);
  std::vector<uintptr_t> seen;
  auto collect = [](void *value, void *arg) -> int32_t {
    static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(value));
    return 0;
  };
  EXPECT_EQ(hashmap_iterate(h.m, collect, &seen), 0);
  // Iteration does not promise the order of the puts, so the values are sorted before they are
  // compared.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 50u);
  for (uintptr_t i = 0; i < 50; i++) EXPECT_EQ(seen[i], i + 1);

  struct Stop {
    int calls = 0;
  } stop;
  // Returns 0 on the first call and 7 on the second. Iterate must stop there, leave the other 48
  // entries unvisited and pass the 7 on as its own result.
  auto seventhOnSecond = [](void *, void *arg) -> int32_t {
    Stop *s = static_cast<Stop *>(arg);
    return ++s->calls == 2 ? 7 : 0;
  };
  EXPECT_EQ(hashmap_iterate(h.m, seventhOnSecond, &stop), 7);
  EXPECT_EQ(stop.calls, 2);
}

// A visitor that puts into the map it walks breaks a rule of the header,
// but a growth it sets off must not leave the walk reading the freed table:
// it goes on over the new one (possibly seeing entries again or missing
// some) and hands over only stored values.
TEST(HashmapIterate, AGrowthSetOffByTheVisitorLeavesTheWalkOnTheLiveTable) {
  Map h;
  for (uintptr_t i = 1; i <= 127; i++) ASSERT_EQ(hashmap_put(h.m, ("k" + std::to_string(i)).c_str(), Val(i)), 0);
  struct Walk {
    hashmap_table *m;
    int calls = 0;
    int strays = 0;  // values no put stored
  } walk{h.m};
  auto growOnFirst = [](void *value, void *arg) -> int32_t {
    Walk *w = static_cast<Walk *>(arg);
    const uintptr_t v = reinterpret_cast<uintptr_t>(value);
    if (v == 0 || v > 1127) w->strays++;
    if (++w->calls == 1) {
      for (uintptr_t i = 1001; i <= 1127; i++) hashmap_put(w->m, ("g" + std::to_string(i)).c_str(), Val(i));
    }
    return 0;
  };
  EXPECT_EQ(hashmap_iterate(h.m, growOnFirst, &walk), 0);
  EXPECT_EQ(walk.strays, 0);
  EXPECT_EQ(hashmap_size(h.m), 254);
}

TEST(HashmapDestroy, OneLinePerEntryHighestSlotFirstThenTheReleaseCall) {
  // Home slots in 256: "key" 156 ("name" behind it in 157), "abc" 212.
  hashmap_table *m = hashmap_create();
  // With 64-bit pointers the upper half is not zero, which tells the printed value from the
  // released one: the line shows abcdef01 while the callback must get the full value. With 32-bit
  // pointers both are 0xABCDEF01.
  const uintptr_t wide = sizeof(void *) > 4 ? static_cast<uintptr_t>(0x12345678ABCDEF01ull) : 0xABCDEF01u;
  ASSERT_EQ(hashmap_put(m, "key", Val(0x11223344)), 0);
  ASSERT_EQ(hashmap_put(m, "name", Val(wide)), 0);
  ASSERT_EQ(hashmap_put(m, "abc", Val(0x2a)), 0);
  struct Release {
    std::vector<std::pair<uintptr_t, void *>> calls;
  } rel;
  // Records the value together with the arg it came with, so that the order of the calls and the
  // passing on of arg can both be checked.
  auto release = [](void *value, void *arg) {
    static_cast<Release *>(arg)->calls.emplace_back(reinterpret_cast<uintptr_t>(value), arg);
  };
  std::string out = MaskLine(CaptureStdout([&] { hashmap_destroy(m, release, &rel); }));
  // %08x shows the value's low 32 bits.
  EXPECT_EQ(out, DestroyLine("abc", "0000002a") + DestroyLine("name", "abcdef01") + DestroyLine("key", "11223344"));
  ASSERT_EQ(rel.calls.size(), 3u);
  // Release calls follow the same order as the lines, from the highest slot down: 212, 157, 156.
  const uintptr_t order[] = {0x2a, wide, 0x11223344};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(rel.calls[i].first, order[i]) << i;
    EXPECT_EQ(rel.calls[i].second, &rel) << i;
  }
}

TEST(HashmapDestroy, WithoutCallbackOrEntries) {
  hashmap_table *m = hashmap_create();
  ASSERT_EQ(hashmap_put(m, "abc", Val(1)), 0);
  std::string out = MaskLine(CaptureStdout([&] { hashmap_destroy(m, nullptr, nullptr); }));
  EXPECT_EQ(out, DestroyLine("abc", "00000001"));
  // An empty map, also one that held entries, prints nothing.
  hashmap_table *empty = hashmap_create();
  ASSERT_EQ(hashmap_put(empty, "abc", Val(1)), 0);
  ASSERT_EQ(hashmap_remove(empty, "abc", nullptr), 0);
  int calls = 0;
  // The release callback returns nothing, unlike the one for iterate, so it has no way to stop the
  // destroy.
  auto count = [](void *, void *arg) { ++*static_cast<int *>(arg); };
  EXPECT_EQ(CaptureStdout([&] { hashmap_destroy(empty, count, &calls); }), "");
  EXPECT_EQ(calls, 0);
}

TEST(HashmapDifferential, RandomPutsGetsAndRemovesMatchUnorderedMap) {
  // 100,000 operations over a pool of 40,000 keys of varied length, so the
  // map grows many times, holds up to ~20,000 entries and sees plenty of
  // hits, misses, duplicates and holes left by removals.
  std::mt19937 rng(12345);
  // The generator has a fixed seed, so a failure comes back at the same operation with the same
  // key. Keys may repeat in the pool; that does no harm, as the model is looked up by key and not
  // by index.
  std::vector<std::string> pool;
  for (int i = 0; i < 40000; i++) {
    std::string k = "/dev/sensor/" + std::to_string(rng() % 100000000u);
    // Cuts off 0 to 3 characters. The shortest key before the cut has 13, the 12 of the prefix and
    // one digit, so at least 10 remain and resize cannot wrap below zero.
    k.resize(k.size() - (rng() % 4));  // some keys are prefixes of others
    pool.push_back(k);
  }
  Map h;
  std::unordered_map<std::string, uintptr_t> model;
  uintptr_t next = 1;
  for (int op = 0; op < 100000; op++) {
    const std::string &k = pool[rng() % pool.size()];
    const unsigned what = rng() % 100;
    // A marker that get and remove must overwrite on a hit and on a miss alike. About half of the
    // operations are puts, so next ends near 50,000 and stays below 0xdead, which is 57005: the
    // marker is not mistaken for a stored value.
    void *v = Val(0xdead);
    // Looked up before the map is touched, so it describes the state that the operation's result
    // has to match.
    auto it = model.find(k);
    if (what < 50) {
      const int32_t rc = hashmap_put(h.m, k.c_str(), Val(next));
      if (it == model.end()) {
        ASSERT_EQ(rc, 0) << op << " " << k;
        model.emplace(k, next);
      } else {
        ASSERT_EQ(rc, QOR_HASHMAP_EXISTS) << op << " " << k;
      }
      // Counts on even after a refused put. Every attempt thus has its own value, and a put that
      // wrongly replaced the old one would show in a later get or remove.
      next++;
    } else if (what < 75) {
      const int32_t rc = hashmap_get(h.m, k.c_str(), &v);
      ASSERT_EQ(rc, it == model.end() ? QOR_HASHMAP_NOT_FOUND : 0) << op << " " << k;
      ASSERT_EQ(v, it == model.end() ? nullptr : Val(it->second)) << op << " " << k;
    } else {
      const int32_t rc = hashmap_remove(h.m, k.c_str(), &v);
      ASSERT_EQ(rc, it == model.end() ? QOR_HASHMAP_NOT_FOUND : 0) << op << " " << k;
      ASSERT_EQ(v, it == model.end() ? nullptr : Val(it->second)) << op << " " << k;
      // The erase comes last because the checks above still read it->second.
      if (it != model.end()) model.erase(it);
    }
    // Comparing sizes after each operation catches a key stored twice or a lost count at the step
    // where it happens, not at the end of the run.
    ASSERT_EQ(hashmap_size(h.m), static_cast<int32_t>(model.size())) << op;
  }
  // Finally every key of the model is found, and iteration sees exactly the
  // model's values.
  for (const auto &kv : model) {
    void *v = nullptr;
    ASSERT_EQ(hashmap_get(h.m, kv.first.c_str(), &v), 0) << kv.first;
    ASSERT_EQ(v, Val(kv.second));
  }
  // No two entries share a value, so the sorted lists are equal only if iteration visits each
  // entry exactly once.
  std::vector<uintptr_t> seen, want;
  for (const auto &kv : model) want.push_back(kv.second);
  auto collect = [](void *value, void *arg) -> int32_t {
    static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(value));
    return 0;
  };
  EXPECT_EQ(hashmap_iterate(h.m, collect, &seen), 0);
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

TEST(HashmapGrowth, HundredThousandDistinctKeysAreAllFound) {
  Map h;
  for (uintptr_t i = 0; i < 100000; i++) {
    ASSERT_EQ(hashmap_put(h.m, ("item-" + std::to_string(i)).c_str(), Val(i)), 0) << i;
  }
  EXPECT_EQ(hashmap_size(h.m), 100000);
  // Lookups start after the last put, so the early keys are checked after every growth they went
  // through. The first key holds Val(0), and there the return code is what proves the hit.
  for (uintptr_t i = 0; i < 100000; i++) {
    void *v = nullptr;
    ASSERT_EQ(hashmap_get(h.m, ("item-" + std::to_string(i)).c_str(), &v), 0) << i;
    ASSERT_EQ(v, Val(i));
  }
}
