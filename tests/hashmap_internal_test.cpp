// SPDX-License-Identifier: MIT
// The hash map from the inside: the CRC and home slots, where entries stand,
// when and how the table grows, and what a failed allocation leaves behind.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "hashmap/hashmap_internal.h"
#include "qor/hashmap.h"

namespace {

// Allocation-failure injection exists only in builds configured with
// QOR_FAULT_INJECTION.
#ifdef QOR_FAULT_INJECTION
bool HaveFaultInjection() { return true; }
#else
bool HaveFaultInjection() { return false; }
#endif

#define REQUIRE_FAULT_INJECTION()                                                    \
  do {                                                                               \
    if (!HaveFaultInjection()) GTEST_SKIP() << "built without QOR_FAULT_INJECTION"; \
  } while (0)

struct FaultOff {
  ~FaultOff() {
    if (HaveFaultInjection()) qor::FaultInjectFailAt(0);
  }
};

uint32_t Hash(const std::string &k) { return qor::HashmapMix(qor::crc32(k.data(), k.size())); }

// Bitwise CRC straight from the definition: reflected 0xEDB88320, register
// starting at 0, no final inversion.
uint32_t CrcByBits(const unsigned char *p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// Hands out distinct keys whose hash satisfies a condition.
class KeyFinder {
 public:
  template <typename Pred>
  std::string Next(Pred pred) {
    for (;;) {
      std::string k = "k" + std::to_string(counter_++);
      if (pred(Hash(k))) return k;
    }
  }

 private:
  unsigned counter_ = 0;
};

void *Val(uintptr_t v) { return reinterpret_cast<void *>(v); }

int32_t SlotOf(const hashmap_table *m, const char *key) {
  for (int32_t i = 0; i < m->table_size; i++) {
    if (qor::SlotInUse(m, i) && strcmp(qor::SlotKey(m, i), key) == 0) return i;
  }
  return -1;
}

void ExpectAllFound(hashmap_table *m, const std::map<std::string, uintptr_t> &want) {
  EXPECT_EQ(hashmap_size(m), static_cast<int32_t>(want.size()));
  for (const auto &kv : want) {
    void *v = nullptr;
    EXPECT_EQ(hashmap_get(m, kv.first.c_str(), &v), 0) << kv.first;
    EXPECT_EQ(v, Val(kv.second)) << kv.first;
  }
}

}  // namespace

TEST(HashmapCrc, WorkedValuesAndDefinition) {
  EXPECT_EQ(qor::crc32("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(qor::crc32("", 0), 0u);
  // The table matches the bitwise definition on arbitrary bytes.
  std::mt19937 rng(7);
  for (int len = 0; len < 300; len++) {
    std::vector<unsigned char> buf(static_cast<size_t>(len));
    for (auto &b : buf) b = static_cast<unsigned char>(rng());
    ASSERT_EQ(qor::crc32(buf.data(), buf.size()), CrcByBits(buf.data(), buf.size())) << len;
  }
}

TEST(HashmapCrc, EveryLengthAndAlignment) {
  // The CRC takes a key's bytes in runs by its length: every length up to a
  // few blocks, at every alignment, matches the bitwise definition, in a
  // buffer that ends with the key so that a read past it is caught by the
  // address sanitizer.
  std::mt19937 rng(11);
  for (size_t len = 0; len <= 80; len++) {
    for (size_t offset = 0; offset < 16; offset++) {
      std::vector<unsigned char> buf(offset + len);
      for (auto &b : buf) b = static_cast<unsigned char>(rng());
      const unsigned char *p = buf.data() + offset;
      ASSERT_EQ(qor::crc32(p, len), CrcByBits(p, len)) << len << " " << offset;
    }
  }
}

TEST(HashmapCrc, HomeSlots) {
  hashmap_table t256{256, 0, nullptr};
  hashmap_table t512{512, 0, nullptr};
  struct Case {
    const char *key;
    int32_t home256, home512;
  } cases[] = {{"abc", 212, 468}, {"key", 156, 156}, {"name", 156, 156}, {"", 0, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(qor::_find_hash_index(&t256, c.key), c.home256) << c.key;
    EXPECT_EQ(qor::_find_hash_index(&t512, c.key), c.home512) << c.key;
  }
  EXPECT_EQ(Hash(""), 0u);
}

TEST(HashmapCrc, KeysNextToAnInaccessiblePageHashAsAnywhereElse) {
  // The hash reads a key a word at a time, bytes after the terminator
  // included: keys whose terminator is the last byte before an inaccessible
  // page, or a few bytes before it with other characters after it, must
  // hash and be found as anywhere else, reading nothing beyond the page.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *raw = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  char *mem = static_cast<char *>(raw);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  memset(mem, 'x', page);
  hashmap_table big{1 << 30, 0, nullptr};
  hashmap_table *m = hashmap_create();
  for (size_t len = 0; len <= 40; len++) {
    for (size_t pad = 0; pad <= 9; pad++) {
      char *key = mem + page - 1 - pad - len;
      for (size_t i = 0; i < len; i++) key[i] = static_cast<char>('a' + (len * 7 + i) % 26);
      key[len] = '\0';
      const std::string copy(key);
      EXPECT_EQ(static_cast<uint32_t>(qor::_find_hash_index(&big, key)), Hash(copy) & ((1u << 30) - 1u)) << len;
      if (pad == 0) {
        ASSERT_EQ(hashmap_put(m, key, Val(len + 1)), 0) << len;
      }
      void *v = nullptr;
      EXPECT_EQ(hashmap_get(m, key, &v), 0) << len << " " << pad;
      EXPECT_EQ(v, Val(len + 1));
      memset(key, 'x', len + 1);
    }
  }
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
  munmap(raw, 2 * page);
}

TEST(HashmapLayout, SharedHomeSlotTakesTheNextOne) {
  hashmap_table *m = hashmap_create();
  ASSERT_EQ(m->table_size, 256);
  ASSERT_EQ(hashmap_put(m, "key", Val(1)), 0);
  ASSERT_EQ(hashmap_put(m, "name", Val(2)), 0);
  EXPECT_EQ(SlotOf(m, "key"), 156);
  EXPECT_EQ(SlotOf(m, "name"), 157);
  EXPECT_EQ(qor::_hashmap_hash(m, "name"), 157);  // its own slot: already there
  // After "key" goes, its slot is free but "name" still stands behind it:
  // a put of "name" must find it there instead of taking slot 156.
  ASSERT_EQ(hashmap_remove(m, "key", nullptr), 0);
  EXPECT_FALSE(qor::SlotInUse(m, 156));
  EXPECT_EQ(qor::SlotKey(m, 156), nullptr);
  EXPECT_EQ(qor::_hashmap_hash(m, "name"), 157);
  EXPECT_EQ(hashmap_put(m, "name", Val(3)), QOR_HASHMAP_EXISTS);
  EXPECT_FALSE(qor::SlotInUse(m, 156));
  EXPECT_EQ(hashmap_size(m), 1);
  // A new key of the same home takes the hole.
  EXPECT_EQ(qor::_hashmap_hash(m, "key"), 156);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

// Eight keys whose home is the last slot take it and the first seven:
// their paths wrap, and see the first seven slots through the tags
// repeated after the end.  Each is found, a remove frees its place for
// the next key of that home, and a ninth grows the table instead of
// taking a slot it believes free.
TEST(HashmapLayout, PathsThatWrapSeeTheFirstSlotsTaken) {
  KeyFinder f;
  std::map<std::string, uintptr_t> want;
  std::vector<std::string> keys;
  hashmap_table *m = hashmap_create();
  for (uintptr_t i = 0; i < 8; i++) {
    // Homes in 512 slots of 255 and 511 alike, so that a growth parts them.
    keys.push_back(f.Next([&](uint32_t h) { return h % 512 == (i % 2 == 0 ? 255u : 511u); }));
    ASSERT_EQ(hashmap_put(m, keys[i].c_str(), Val(i + 1)), 0) << i;
    want[keys[i]] = i + 1;
    EXPECT_EQ(SlotOf(m, keys[i].c_str()), static_cast<int32_t>((255 + i) % 256)) << i;
  }
  ExpectAllFound(m, want);
  ASSERT_EQ(hashmap_remove(m, keys[3].c_str(), nullptr), 0);  // slot 2
  want.erase(keys[3]);
  std::string again = f.Next([](uint32_t h) { return h % 512 == 511u; });
  ASSERT_EQ(hashmap_put(m, again.c_str(), Val(50)), 0);
  want[again] = 50;
  EXPECT_EQ(SlotOf(m, again.c_str()), 2);
  EXPECT_EQ(m->table_size, 256);
  std::string ninth = f.Next([](uint32_t h) { return h % 512 == 255u; });
  ASSERT_EQ(hashmap_put(m, ninth.c_str(), Val(60)), 0);
  want[ninth] = 60;
  EXPECT_EQ(m->table_size, 512);
  ExpectAllFound(m, want);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

TEST(HashmapLayout, ShortKeysStandInTheirSlotAndMoveWithIt) {
  // Keys around the inline limit, then growth: an inline key stands in its
  // own slot wherever the slot went, a longer one is its heap copy; both
  // keep their hash (stored or computed again).
  const size_t limit = qor::kHashmapInlineKey;  // a key this long is not inline
  std::map<std::string, uintptr_t> want;
  hashmap_table *m = hashmap_create();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->slots) % qor::kHashmapSlotAlign, 0u);
  for (size_t len : {size_t{0}, size_t{1}, limit - 1, limit, limit + 1, 3 * limit}) {
    for (char c = 'a'; c < 'a' + 20; c++) want[std::string(len, c)] = want.size() + 1;
  }
  for (const auto &kv : want) ASSERT_EQ(hashmap_put(m, kv.first.c_str(), Val(kv.second)), 0) << kv.first;
  auto check = [&] {
    for (int32_t i = 0; i < m->table_size; i++) {
      const hashmap_slot &s = m->slots[i];
      if (!qor::SlotInUse(m, i)) continue;
      const char *key = qor::SlotKey(m, i);
      EXPECT_EQ(key == s.inline_key, strlen(key) < limit) << key;
      EXPECT_EQ(qor::SlotHash(s), Hash(key)) << key;
    }
    ExpectAllFound(m, want);
  };
  check();
  const int32_t before = m->table_size;
  KeyFinder f;
  while (m->table_size == before) {
    std::string k = f.Next([](uint32_t) { return true; });
    ASSERT_EQ(hashmap_put(m, k.c_str(), Val(9999)), 0);
    want[k] = 9999;
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->slots) % qor::kHashmapSlotAlign, 0u);
  check();
  // A prefix or an extension of a stored key is another key.
  void *v = Val(1);
  EXPECT_EQ(hashmap_get(m, std::string(limit - 2, 'a').c_str(), &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(hashmap_get(m, std::string(limit + 2, 'a').c_str(), &v), QOR_HASHMAP_NOT_FOUND);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

TEST(HashmapGrowth, The129thPutDoublesTheTable) {
  // Keys of distinct home slots, so that no probe path fills up first.
  KeyFinder f;
  std::vector<bool> used(256, false);
  std::map<std::string, uintptr_t> want;
  hashmap_table *m = hashmap_create();
  for (uintptr_t i = 0; i < 129; i++) {
    std::string k = f.Next([&](uint32_t h) { return !used[h % 256]; });
    used[Hash(k) % 256] = true;
    if (i == 128) {
      EXPECT_EQ(m->table_size, 256);
      EXPECT_EQ(qor::_hashmap_hash(m, k.c_str()), qor::kHashmapNoSlot);  // half full
    }
    ASSERT_EQ(hashmap_put(m, k.c_str(), Val(i + 100)), 0) << i;
    want[k] = i + 100;
  }
  EXPECT_EQ(m->table_size, 512);
  ExpectAllFound(m, want);
  // Entries stand on their new paths, and the size stayed the count.
  int32_t inUse = 0;
  for (int32_t i = 0; i < m->table_size; i++) {
    const hashmap_slot &s = m->slots[i];
    if (!qor::SlotInUse(m, i)) continue;
    inUse++;
    const uint32_t dist = (static_cast<uint32_t>(i) - qor::SlotHash(s) % 512u) % 512u;
    EXPECT_LT(dist, 8u) << qor::SlotKey(m, i);
  }
  EXPECT_EQ(inUse, 129);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

TEST(HashmapGrowth, NineKeysOfOneHomeSlot) {
  // Nine keys with home slot 40 in 256 slots that do not all share one in
  // 512: the ninth finds its path full and the table doubles.
  KeyFinder f;
  std::map<std::string, uintptr_t> want;
  hashmap_table *m = hashmap_create();
  for (uintptr_t i = 0; i < 9; i++) {
    // The last key's home in 512 differs from the first eight's.
    std::string k = f.Next([&](uint32_t h) { return h % 512 == (i < 8 ? 40u : 296u); });
    if (i == 8) {
      EXPECT_EQ(qor::_hashmap_hash(m, k.c_str()), qor::kHashmapNoSlot);  // path full
    }
    ASSERT_EQ(hashmap_put(m, k.c_str(), Val(i)), 0) << i;
    want[k] = i;
    EXPECT_EQ(m->table_size, i < 8 ? 256 : 512);
  }
  ExpectAllFound(m, want);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

TEST(HashmapGrowth, NineKeysOfOnePathGrowTheTableUntilTheySeparateWithinTheBound) {
  // Eight keys of one home slot up to `separate` / 2 slots and a ninth of
  // the same home there, but of another at `separate`: the ninth put doubles
  // the table until the nine stand on paths of their own, however sparse
  // that leaves it, up to 64 times the 256 slots that nine entries need.
  // Beyond that the ninth is refused and the table does not grow.
  for (const uint32_t separate : {1024u, 16384u, 32768u}) {
    const bool grows = separate <= 64u * 256u;
    KeyFinder f;
    std::map<std::string, uintptr_t> want;
    hashmap_table *m = hashmap_create();
    for (uintptr_t i = 0; i < 9; i++) {
      const uint32_t home = i < 8 ? 77u : 77u + separate / 2;
      std::string k = f.Next([&](uint32_t h) { return h % separate == home; });
      if (i == 8 && !grows) {
        EXPECT_EQ(hashmap_put(m, k.c_str(), Val(i)), QOR_HASHMAP_NO_MEMORY) << separate;
        break;
      }
      ASSERT_EQ(hashmap_put(m, k.c_str(), Val(i)), 0) << separate << " " << i;
      want[k] = i;
    }
    EXPECT_EQ(m->table_size, grows ? static_cast<int32_t>(separate) : 256) << separate;
    ExpectAllFound(m, want);
    hashmap_remove_all(m);
    hashmap_destroy(m, nullptr, nullptr);
  }
}

namespace {

// `prefix` and four more bytes whose CRC is `crc`; empty when one of the
// four would be a NUL.  The CRC of bytes w after register r equals that of
// four zero bytes after r ^ w, and a table entry is known by its top byte,
// so the four steps are undone from `crc` to the register they start from.
std::string WithCrc(const std::string &prefix, uint32_t crc) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) table[i] = CrcByBits(reinterpret_cast<const unsigned char *>(&i), 1);
  uint32_t z = crc;
  for (int step = 0; step < 4; step++) {
    uint32_t idx = 0;
    while ((table[idx] >> 24) != (z >> 24)) idx++;
    z = ((z ^ table[idx]) << 8) | idx;
  }
  const uint32_t w = z ^ qor::crc32(prefix.data(), prefix.size());
  std::string out = prefix;
  for (int b = 0; b < 4; b++) {
    const char c = static_cast<char>((w >> (8 * b)) & 0xFFu);
    if (c == 0) return std::string();
    out += c;
  }
  return out;
}

}  // namespace

TEST(HashmapGrowth, KeysOfOneHashDoNotGrowTheTable) {
  // Nine keys of one CRC, so of one hash: no table size parts them, and the
  // ninth put fails with -4 at once instead of doubling the table in vain.
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 9; i++) {
    std::string k = WithCrc("same" + std::to_string(i), 0x12345678u);
    if (!k.empty()) keys.push_back(k);
  }
  for (const std::string &k : keys) ASSERT_EQ(Hash(k), Hash(keys[0]));
  std::map<std::string, uintptr_t> want;
  hashmap_table *m = hashmap_create();
  for (uintptr_t i = 0; i < 8; i++) {
    ASSERT_EQ(hashmap_put(m, keys[i].c_str(), Val(i)), 0);
    want[keys[i]] = i;
  }
  EXPECT_EQ(hashmap_put(m, keys[8].c_str(), Val(8)), QOR_HASHMAP_NO_MEMORY);
  EXPECT_EQ(m->table_size, 256);
  ExpectAllFound(m, want);
  void *v = Val(1);
  EXPECT_EQ(hashmap_get(m, keys[8].c_str(), &v), QOR_HASHMAP_NOT_FOUND);
  // Other keys still go in, and a freed place on the path takes the ninth.
  KeyFinder f;
  std::string other = f.Next([&](uint32_t h) { return h % 256 != Hash(keys[0]) % 256; });
  EXPECT_EQ(hashmap_put(m, other.c_str(), Val(50)), 0);
  ASSERT_EQ(hashmap_remove(m, keys[0].c_str(), nullptr), 0);
  EXPECT_EQ(hashmap_put(m, keys[8].c_str(), Val(8)), 0);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

namespace {

// Undoes the mix of a key's CRC into its hash (HashmapMix), to forge keys
// of a chosen hash, as anyone can: every step but the final shift is a
// bijection.
uint32_t MulInverse(uint32_t a) {  // a odd
  uint32_t x = a;
  for (int i = 0; i < 5; i++) x *= 2u - a * x;
  return x;
}
uint32_t UndoXorShift(uint32_t y, int s) {  // y = x ^ (x >> s)
  uint32_t x = y;
  for (int i = 0; i < 32 / s + 1; i++) x = y ^ (x >> s);
  return x;
}
uint32_t UndoAddShift(uint32_t y, int s) { return y * MulInverse(1u + (1u << s)); }  // y = x + (x << s)

// A key whose hash is `hash`, or empty when there is none at hand (the
// mix drops 3 bits, so only one hash in eight has a CRC).
std::string KeyOfHash(const std::string &prefix, uint32_t hash) {
  const uint32_t pre = hash * MulInverse(2654435761u);
  if ((pre >> 29) != 0) return std::string();
  uint32_t h = pre << 3;
  h = UndoXorShift(h, 12);
  h = UndoAddShift(h, 7);
  h = UndoXorShift(h, 2);
  h = UndoAddShift(h, 10);
  h = UndoXorShift(h, 9);
  h = UndoAddShift(h, 4);
  h = UndoXorShift(h, 22);
  h = UndoAddShift(h, 12);
  std::string k = WithCrc(prefix, h);
  return !k.empty() && Hash(k) == hash ? k : std::string();
}

}  // namespace

// Keys forged to share the low 24 bits of their hash (their paths part only
// in a table of 2^25 slots, 800 MiB on x86-64 and out of reach on armhf):
// each one past the eighth is refused with -4 at once, the table stays
// within the growth bound however many come, and nothing stored is lost.
// Ordinary keys go on growing the table as before, and the forged ones are
// still refused at the larger size.
TEST(HashmapGrowth, ForgedCollidingKeysCannotMakeTheTableHuge) {
  std::vector<std::string> forged;
  for (uint32_t top = 0; top < 256 && forged.size() < 24; top++) {
    std::string k = KeyOfHash("f" + std::to_string(top), (top << 24) | 0xA5C3E7u);
    if (!k.empty()) forged.push_back(k);
  }
  ASSERT_EQ(forged.size(), 24u);
  std::map<std::string, uintptr_t> want;
  hashmap_table *m = hashmap_create();
  for (uintptr_t i = 0; i < forged.size(); i++) {
    const int32_t r = hashmap_put(m, forged[i].c_str(), Val(i + 1));
    if (i < 8) {
      ASSERT_EQ(r, 0) << i;
      want[forged[i]] = i + 1;
    } else {
      EXPECT_EQ(r, QOR_HASHMAP_NO_MEMORY) << i;
    }
    ASSERT_LE(m->table_size, 64 * 256) << i;
  }
  ExpectAllFound(m, want);
  // 1000 ordinary keys all go in: the table doubles when half full (and
  // when one lands on the forged keys' path, which stays full at every
  // size), within the bound of its 1008 entries.
  KeyFinder f;
  for (uintptr_t i = 0; i < 1000; i++) {
    std::string k = f.Next([](uint32_t h) { return (h & 0xFFFFFFu) != 0xA5C3E7u; });
    ASSERT_EQ(hashmap_put(m, k.c_str(), Val(1000 + i)), 0) << i;
    want[k] = 1000 + i;
  }
  const int32_t grown = m->table_size;
  EXPECT_GE(grown, 2048);
  EXPECT_LE(grown, 64 * 2048);
  for (size_t i = 8; i < forged.size(); i++) EXPECT_EQ(hashmap_put(m, forged[i].c_str(), Val(7)), QOR_HASHMAP_NO_MEMORY);
  EXPECT_EQ(m->table_size, grown);
  ExpectAllFound(m, want);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

namespace {

// A 256-slot map of 128 entries whose growth to 512 slots cannot place every
// entry in old-slot order, so it must go on to 1024:
//   P2..P4 at their homes 253..255;
//   W, home 252 (252 in 512, 764 in 1024), pushed round to slot 0;
//   R1..R7 at their homes 245..251 (the same in 512 and 1024);
//   Q, home 245, in slot 252, freed by removing P1 after W went in.
// Re-inserted from slot 0 upwards into 512 slots, W takes 252 first, and Q
// then finds 245..252 taken.  In 1024 slots W moves to 764 and all fit.
// The other entries have homes 10..199 (one each), far from all this.
struct CrowdedMap {
  hashmap_table *m = hashmap_create();
  std::map<std::string, uintptr_t> want;
  KeyFinder f;
  std::vector<bool> fillerHome = std::vector<bool>(256, false);
  std::string w, q;
  uintptr_t next = 1;

  void Put(const std::string &k) {
    ASSERT_EQ(hashmap_put(m, k.c_str(), Val(next)), 0) << k;
    want[k] = next++;
  }
  std::string Filler() {
    std::string k = f.Next([&](uint32_t h) { return h % 256 >= 10 && h % 256 < 200 && !fillerHome[h % 256]; });
    fillerHome[Hash(k) % 256] = true;
    return k;
  }
  CrowdedMap() {
    std::string p1 = f.Next([](uint32_t h) { return h % 256 == 252; });
    Put(p1);
    for (uint32_t home = 253; home <= 255; home++) Put(f.Next([=](uint32_t h) { return h % 256 == home; }));
    w = f.Next([](uint32_t h) { return h % 1024 == 764; });
    Put(w);
    for (uint32_t home = 245; home <= 251; home++) Put(f.Next([=](uint32_t h) { return h % 1024 == home; }));
    EXPECT_EQ(hashmap_remove(m, p1.c_str(), nullptr), 0);
    want.erase(p1);
    q = f.Next([](uint32_t h) { return h % 1024 == 245; });
    Put(q);
    while (hashmap_size(m) < 128) Put(Filler());
    EXPECT_EQ(m->table_size, 256);
    EXPECT_EQ(SlotOf(m, w.c_str()), 0);
    EXPECT_EQ(SlotOf(m, q.c_str()), 252);
  }
  ~CrowdedMap() {
    hashmap_remove_all(m);
    hashmap_destroy(m, nullptr, nullptr);
  }
};

}  // namespace

TEST(HashmapGrowth, AGrowthThatCannotPlaceEveryEntryDoublesAgain) {
  CrowdedMap c;
  c.Put(c.Filler());  // the 129th
  EXPECT_EQ(c.m->table_size, 1024);
  EXPECT_EQ(SlotOf(c.m, c.w.c_str()), 764);
  EXPECT_EQ(SlotOf(c.m, c.q.c_str()), 252);
  ExpectAllFound(c.m, c.want);
}

TEST(HashmapFaults, GrowthOutOfMemoryPartWayLosesNothing) {
  REQUIRE_FAULT_INJECTION();
  FaultOff off;
  CrowdedMap c;
  const std::string k = c.Filler();
  // Allocation 1: the 512-slot try (abandoned), 2: the 1024-slot one.
  qor::FaultInjectFailAt(2);
  EXPECT_EQ(hashmap_put(c.m, k.c_str(), Val(999)), QOR_HASHMAP_NO_MEMORY);
  qor::FaultInjectFailAt(0);
  EXPECT_EQ(c.m->table_size, 256);
  EXPECT_EQ(SlotOf(c.m, c.w.c_str()), 0);
  EXPECT_EQ(SlotOf(c.m, c.q.c_str()), 252);
  ExpectAllFound(c.m, c.want);
  void *v = Val(1);
  EXPECT_EQ(hashmap_get(c.m, k.c_str(), &v), QOR_HASHMAP_NOT_FOUND);
  // With memory back the same put succeeds.
  c.Put(k);
  EXPECT_EQ(c.m->table_size, 1024);
  ExpectAllFound(c.m, c.want);
}

TEST(HashmapFaults, KeyCopyOutOfMemoryStoresNothing) {
  REQUIRE_FAULT_INJECTION();
  FaultOff off;
  // Only a key too long for its slot has a copy of its own.
  const std::string k(qor::kHashmapInlineKey, 'k');
  hashmap_table *m = hashmap_create();
  ASSERT_EQ(hashmap_put(m, "abc", Val(1)), 0);
  qor::FaultInjectFailAt(1);
  EXPECT_EQ(hashmap_put(m, k.c_str(), Val(2)), QOR_HASHMAP_NO_MEMORY);
  qor::FaultInjectFailAt(0);
  EXPECT_EQ(hashmap_size(m), 1);
  EXPECT_EQ(SlotOf(m, k.c_str()), -1);
  EXPECT_FALSE(qor::SlotInUse(m, qor::_find_hash_index(m, k.c_str())));
  EXPECT_EQ(hashmap_put(m, k.c_str(), Val(2)), 0);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

TEST(HashmapFaults, GrowthAllocationFailureOnTheHalfFullTable) {
  REQUIRE_FAULT_INJECTION();
  FaultOff off;
  KeyFinder f;
  std::vector<bool> used(256, false);
  std::map<std::string, uintptr_t> want;
  hashmap_table *m = hashmap_create();
  for (uintptr_t i = 0; i < 128; i++) {
    std::string k = f.Next([&](uint32_t h) { return !used[h % 256]; });
    used[Hash(k) % 256] = true;
    ASSERT_EQ(hashmap_put(m, k.c_str(), Val(i)), 0);
    want[k] = i;
  }
  hashmap_slot *before = m->slots;
  const std::string more = "one more key, too long for a slot";
  ASSERT_GE(more.size(), qor::kHashmapInlineKey);
  qor::FaultInjectFailAt(1);
  EXPECT_EQ(hashmap_put(m, more.c_str(), Val(7)), QOR_HASHMAP_NO_MEMORY);
  EXPECT_EQ(m->slots, before);
  EXPECT_EQ(m->table_size, 256);
  ExpectAllFound(m, want);
  // Growth done, key copy fails: the table stays grown, the key is not in.
  qor::FaultInjectFailAt(2);
  EXPECT_EQ(hashmap_put(m, more.c_str(), Val(7)), QOR_HASHMAP_NO_MEMORY);
  qor::FaultInjectFailAt(0);
  EXPECT_EQ(m->table_size, 512);
  ExpectAllFound(m, want);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}

using HashmapFaultsDeathTest = ::testing::Test;

TEST_F(HashmapFaultsDeathTest, CreateWithoutMemoryEndsTheProcessWithMinus4) {
  REQUIRE_FAULT_INJECTION();
  // -4 as an exit status is 252.  First the record, then the slot array.
  EXPECT_EXIT(
      {
        qor::FaultInjectFailAt(1);
        hashmap_create();
      },
      ::testing::ExitedWithCode(252), "");
  EXPECT_EXIT(
      {
        qor::FaultInjectFailAt(2);
        hashmap_create();
      },
      ::testing::ExitedWithCode(252), "");
}

TEST(HashmapLookup, ALargeTableComparesTheHomeSlotFirst) {
  // Above kHashmapCachedTags slots a lookup compares the home slot before it
  // reads any tag.  Keys of one hash (one home slot and one tag at every
  // size), inline and heap keys in turn, stand one after the other on one
  // path: each is found wherever it stands, also once the ones in front of
  // it are gone, and neither a free home slot nor a prefix or an extension
  // of a key matches.
  hashmap_table *m = hashmap_create();
  while (m->table_size <= qor::kHashmapCachedTags) ASSERT_EQ(qor::_hashmap_rehash(m), 0);
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 6; i++) {
    const std::string prefix = keys.size() % 2 == 0 ? "s" + std::to_string(i) : "a-longer-key-" + std::to_string(i);
    std::string k = WithCrc(prefix, 0x2468ACE1u);
    if (!k.empty()) keys.push_back(k);
  }
  ASSERT_LT(keys[0].size(), qor::kHashmapInlineKey);
  ASSERT_GE(keys[1].size(), qor::kHashmapInlineKey);
  const int32_t home = qor::_find_hash_index(m, keys[0].c_str());
  void *v = Val(1);
  EXPECT_EQ(hashmap_get(m, keys[0].c_str(), &v), QOR_HASHMAP_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_EQ(qor::_find_hash_index(m, keys[i].c_str()), home);
    ASSERT_EQ(hashmap_put(m, keys[i].c_str(), Val(i + 1)), 0) << i;
    EXPECT_EQ(SlotOf(m, keys[i].c_str()), (home + static_cast<int32_t>(i)) % m->table_size) << i;
  }
  for (const std::string &k : {keys[0].substr(0, keys[0].size() - 1), keys[0] + "x", keys[1] + "x"}) {
    v = Val(1);
    EXPECT_EQ(hashmap_get(m, k.c_str(), &v), QOR_HASHMAP_NOT_FOUND) << k;
    EXPECT_EQ(v, nullptr);
  }
  for (size_t i = 0; i < keys.size(); i++) {
    for (size_t j = i; j < keys.size(); j++) {
      v = nullptr;
      EXPECT_EQ(hashmap_get(m, keys[j].c_str(), &v), 0) << i << " " << j;
      EXPECT_EQ(v, Val(j + 1)) << i << " " << j;
    }
    ASSERT_EQ(hashmap_remove(m, keys[i].c_str(), nullptr), 0) << i;
    EXPECT_EQ(hashmap_get(m, keys[i].c_str(), &v), QOR_HASHMAP_NOT_FOUND) << i;
  }
  // The empty key's home slot is slot 0, all zero while free.
  EXPECT_EQ(hashmap_get(m, "", &v), QOR_HASHMAP_NOT_FOUND);
  ASSERT_EQ(hashmap_put(m, "", Val(7)), 0);
  EXPECT_EQ(hashmap_get(m, "", &v), 0);
  EXPECT_EQ(v, Val(7));
  EXPECT_EQ(hashmap_size(m), 1);
  hashmap_remove_all(m);
  hashmap_destroy(m, nullptr, nullptr);
}
