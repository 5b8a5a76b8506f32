// SPDX-License-Identifier: MIT
// fuzz/hashmap_fuzz.cpp - the hash map under arbitrary operation sequences,
// checked against a std::unordered_map model.
//
// Input: a script of operations, each a letter and its arguments (any other
// byte picks an operation by its value).  Strings end at a NUL byte.
//   p KEY       put KEY with the next value (values count up from 0, so the
//               first is NULL)
//   g KEY       get                 r KEY F   remove (F odd: NULL out)
//   R           remove_all          i K       iterate, stop at call K (0: never)
//   b N KEY     put KEY0..KEY<N-1>  B N KEY   remove KEY0..KEY<N-1>
//   D F         destroy (F odd: no callback) and create a new map
//   z           the NULL-argument results
//   f N         fail the (N % 8 + 1)th allocation of the next operation
// Every result code and value must match the model.  After each change
// (once the table is past 1024 slots, every 16th operation) and at the end
// the table itself is checked: every entry within 7 slots of its home slot
// (hash recomputed here from the CRC-32 and mixing steps, byte by byte), no
// key twice, free slots all zero, at most half full, never shrinking, and
// exactly the model's keys and values.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/alloc.h"
#include "fuzz/fuzz_util.h"
#include "hashmap/hashmap_internal.h"
#include "qor/hashmap.h"

namespace {

using qorfuzz::Reader;

// The standard 256-entry table of the reflected polynomial 0xEDB88320.
struct CrcTable {
  uint32_t v[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      v[i] = c;
    }
  }
};

// The key hash as the format defines it: CRC-32 with the register starting
// at 0 and no final inversion, one byte at a time, then the mixing steps.
// Independent of the library's sliced CRC.
uint32_t RefHash(const std::string &key) {
  static const CrcTable table;
  uint32_t crc = 0;
  for (unsigned char byte : key) crc = table.v[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
  uint32_t h = crc;
  h += h << 12;
  h ^= h >> 22;
  h += h << 4;
  h ^= h >> 9;
  h += h << 10;
  h ^= h >> 2;
  h += h << 7;
  h ^= h >> 12;
  return (h >> 3) * 2654435761u;
}

struct State {
  hashmap_table *map = nullptr;
  std::unordered_map<std::string, uintptr_t> model;
  uintptr_t next_value = 0;
  int32_t min_table_size = QOR_HASHMAP_INITIAL_SLOTS;  // the table never shrinks
};

void *AsPtr(uintptr_t v) { return reinterpret_cast<void *>(v); }

// The table as the model and the layout rules say it must be.
void CheckTable(State &st) {
  const hashmap_table *m = st.map;
  const int32_t ts = m->table_size;
  FUZZ_CHECK(ts >= st.min_table_size);
  FUZZ_CHECK((ts & (ts - 1)) == 0);
  st.min_table_size = ts;
  FUZZ_CHECK_EQ(m->size, st.model.size());
  FUZZ_CHECK_EQ(hashmap_size(m), st.model.size());
  FUZZ_CHECK(m->size <= ts / 2);
  const uint32_t mask = static_cast<uint32_t>(ts) - 1u;
  int32_t used = 0;
  std::unordered_set<std::string> seen;
  for (int32_t i = 0; i < ts; i++) {
    const hashmap_slot &s = m->slots[i];
    const uint8_t *tags = qor::HashmapTags(m);
    if (i < 7) FUZZ_CHECK_EQ(tags[ts + i], tags[i]);  // the repeated tags
    if (!qor::SlotInUse(m, i)) {
      static const hashmap_slot kFree{};
      FUZZ_CHECK(memcmp(&s, &kFree, sizeof(s)) == 0);
      continue;
    }
    FUZZ_CHECK(qor::SlotKey(m, i) != nullptr);
    used++;
    const std::string key(qor::SlotKey(m, i));
    FUZZ_CHECK(seen.insert(key).second);  // no key twice
    const uint32_t h = RefHash(key);
    FUZZ_CHECK_EQ(qor::SlotHash(s), h);
    // Short keys stand in the slot; the tag is 7 bits of the hash.
    FUZZ_CHECK_EQ(qor::SlotInline(s), key.size() < qor::kHashmapInlineKey);
    FUZZ_CHECK_EQ(tags[i], qor::HashmapTag(h));
    const uint32_t dist = (static_cast<uint32_t>(i) - (h & mask)) & mask;
    FUZZ_CHECK(dist < QOR_HASHMAP_PROBE_LENGTH);
    auto it = st.model.find(key);
    FUZZ_CHECK(it != st.model.end());
    FUZZ_CHECK(s.data == AsPtr(it->second));
  }
  FUZZ_CHECK_EQ(used, st.model.size());
}

// True when the 8 slots of `key`'s probe path all hold entries.
bool PathFull(const hashmap_table *m, const std::string &key) {
  const uint32_t mask = static_cast<uint32_t>(m->table_size) - 1u;
  uint32_t i = RefHash(key) & mask;
  for (int n = 0; n < QOR_HASHMAP_PROBE_LENGTH; n++, i = (i + 1) & mask) {
    if (!qor::SlotInUse(m, i)) return false;
  }
  return true;
}

// True when every entry on `key`'s probe path has, in the largest table
// one put may grow the map to (its growth bound), its home within 7 slots
// (either way) of the key's home there.
bool PathHomesNearAtLargestSize(const hashmap_table *m, const std::string &key) {
  const uint32_t mask = static_cast<uint32_t>(m->table_size) - 1u;
  const uint32_t big = static_cast<uint32_t>(qor::HashmapGrowthLimit(m)) - 1u;
  const uint32_t h = RefHash(key);
  uint32_t i = h & mask;
  for (int n = 0; n < QOR_HASHMAP_PROBE_LENGTH; n++, i = (i + 1) & mask) {
    const uint32_t d = (RefHash(qor::SlotKey(m, i)) - h) & big;
    if (d > 7u && d < big - 6u) return false;
  }
  return true;
}

// Fault injection for one operation: arm before, ask after whether it fired.
struct Fault {
  long at = 0;
  void Arm() const { qor::FaultInjectFailAt(at); }
  bool Fired() const {
    bool fired = at > 0 && qor::AllocCount() >= at;
    qor::FaultInjectFailAt(0);
    return fired;
  }
};

void Put(State &st, const std::string &key, const Fault &fault) {
  const uintptr_t value = st.next_value++;
  const bool present = st.model.count(key) != 0;
  const int32_t ts_before = st.map->table_size;
  const bool half_full = st.map->size >= ts_before / 2;
  const bool path_full = PathFull(st.map, key);
  fault.Arm();
  const int32_t rc = hashmap_put(st.map, key.c_str(), AsPtr(value));
  const bool fired = fault.Fired();
  FUZZ_TRACE("put %s = %lu -> %d%s (size %d, slots %d)\n", qorfuzz::Show(key).c_str(),
             static_cast<unsigned long>(value), rc, fired ? " (allocation failed)" : "", st.map->size,
             st.map->table_size);
  if (present) {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_EXISTS);  // found before any allocation
    FUZZ_CHECK_EQ(st.map->table_size, ts_before);
  } else if (rc == QOR_HASHMAP_NO_MEMORY) {
    // Nothing added, nothing lost (CheckTable).  Without an injected failure
    // only a key whose path is full in a table that is not half full gets
    // this, and only when no larger table within the growth bound parts the
    // keys: then, at the largest such size, every entry of the path still
    // has its home within 7 slots of the key's.
    if (!fired) {
      FUZZ_CHECK(PathFull(st.map, key));
      FUZZ_CHECK(st.map->size < st.map->table_size / 2);
      FUZZ_CHECK_EQ(st.map->table_size, ts_before);
      FUZZ_CHECK(PathHomesNearAtLargestSize(st.map, key));
    }
  } else {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_OK);
    st.model[key] = value;
  }
  // The table grows only when it is half full or the key's path is taken.
  if (st.map->table_size != ts_before) FUZZ_CHECK(half_full || path_full);
  if (!present && !half_full && !path_full && !fired) FUZZ_CHECK_EQ(rc, QOR_HASHMAP_OK);
  void *out = AsPtr(12345);
  const int32_t g = hashmap_get(st.map, key.c_str(), &out);
  auto it = st.model.find(key);
  if (it == st.model.end()) {
    FUZZ_CHECK_EQ(g, QOR_HASHMAP_NOT_FOUND);
    FUZZ_CHECK(out == nullptr);
  } else {
    FUZZ_CHECK_EQ(g, QOR_HASHMAP_OK);
    FUZZ_CHECK(out == AsPtr(it->second));
  }
}

void Get(State &st, const std::string &key) {
  void *out = AsPtr(12345);
  const int32_t rc = hashmap_get(st.map, key.c_str(), &out);
  FUZZ_TRACE("get %s -> %d, %p\n", qorfuzz::Show(key).c_str(), rc, out);
  auto it = st.model.find(key);
  if (it == st.model.end()) {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_NOT_FOUND);
    FUZZ_CHECK(out == nullptr);
  } else {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_OK);
    FUZZ_CHECK(out == AsPtr(it->second));
  }
}

void Remove(State &st, const std::string &key, bool null_out) {
  void *out = AsPtr(12345);
  const int32_t ts = st.map->table_size;
  const int32_t rc = hashmap_remove(st.map, key.c_str(), null_out ? nullptr : &out);
  FUZZ_TRACE("remove %s -> %d\n", qorfuzz::Show(key).c_str(), rc);
  auto it = st.model.find(key);
  if (it == st.model.end()) {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_NOT_FOUND);
    if (!null_out) FUZZ_CHECK(out == nullptr);
  } else {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_OK);
    if (!null_out) FUZZ_CHECK(out == AsPtr(it->second));
    st.model.erase(it);
  }
  FUZZ_CHECK_EQ(st.map->table_size, ts);
}

struct Visit {
  std::vector<uintptr_t> values;
  uint32_t stop_at = 0;  // 1-based call that returns 7; 0: never
};

int32_t Visitor(void *value, void *arg) {
  Visit *v = static_cast<Visit *>(arg);
  v->values.push_back(reinterpret_cast<uintptr_t>(value));
  return v->values.size() == v->stop_at ? 7 : 0;
}

// Values in slot order, as iterate must visit them.
std::vector<uintptr_t> SlotOrder(const hashmap_table *m) {
  std::vector<uintptr_t> out;
  for (int32_t i = 0; i < m->table_size; i++) {
    if (qor::SlotInUse(m, i)) out.push_back(reinterpret_cast<uintptr_t>(m->slots[i].data));
  }
  return out;
}

void Iterate(State &st, uint8_t stop) {
  Visit v;
  v.stop_at = stop;
  const std::vector<uintptr_t> order = SlotOrder(st.map);
  const int32_t rc = hashmap_iterate(st.map, Visitor, &v);
  FUZZ_TRACE("iterate (stop at %u) -> %d after %zu calls\n", stop, rc, v.values.size());
  if (st.model.empty()) {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_NOT_FOUND);
    FUZZ_CHECK(v.values.empty());
    return;
  }
  if (stop != 0 && stop <= st.model.size()) {
    FUZZ_CHECK_EQ(rc, 7);
    FUZZ_CHECK_EQ(v.values.size(), stop);
  } else {
    FUZZ_CHECK_EQ(rc, QOR_HASHMAP_OK);
    FUZZ_CHECK_EQ(v.values.size(), st.model.size());
    std::vector<uintptr_t> got = v.values, want;
    for (const auto &kv : st.model) want.push_back(kv.second);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    FUZZ_CHECK(got == want);
  }
  FUZZ_CHECK(std::equal(v.values.begin(), v.values.end(), order.begin()));
}

struct Released {
  std::vector<uintptr_t> values;
  bool arg_ok = true;
};
Released *gExpectArg = nullptr;

void Release(void *value, void *arg) {
  Released *r = static_cast<Released *>(arg);
  if (r != gExpectArg) r->arg_ok = false;
  r->values.push_back(reinterpret_cast<uintptr_t>(value));
}

void DestroyAndRecreate(State &st, bool no_callback) {
  std::vector<uintptr_t> order = SlotOrder(st.map);
  std::reverse(order.begin(), order.end());  // from the last slot down
  Released r;
  gExpectArg = &r;
  hashmap_destroy(st.map, no_callback ? nullptr : Release, &r);
  st.map = nullptr;
  if (no_callback) {
    FUZZ_CHECK(r.values.empty());
  } else {
    FUZZ_CHECK(r.arg_ok);
    FUZZ_CHECK(r.values == order);
  }
  st.model.clear();
  st.map = hashmap_create();
  FUZZ_CHECK(st.map != nullptr);
  FUZZ_CHECK_EQ(st.map->table_size, QOR_HASHMAP_INITIAL_SLOTS);
  st.min_table_size = QOR_HASHMAP_INITIAL_SLOTS;
}

void NullArguments(State &st) {
  void *out = AsPtr(12345);
  FUZZ_CHECK_EQ(hashmap_put(nullptr, "k", nullptr), QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_put(st.map, nullptr, nullptr), QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_get(nullptr, "k", &out), QOR_HASHMAP_INVALID);
  FUZZ_CHECK(out == nullptr);
  out = AsPtr(12345);
  FUZZ_CHECK_EQ(hashmap_get(st.map, nullptr, &out), QOR_HASHMAP_INVALID);
  FUZZ_CHECK(out == nullptr);
  FUZZ_CHECK_EQ(hashmap_get(st.map, "k", nullptr), QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_remove(nullptr, "k", nullptr), QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_remove(st.map, nullptr, &out), QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_remove_all(nullptr), QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_iterate(nullptr, Visitor, nullptr), QOR_HASHMAP_NOT_FOUND);
  FUZZ_CHECK_EQ(hashmap_iterate(st.map, nullptr, nullptr),
                st.model.empty() ? QOR_HASHMAP_NOT_FOUND : QOR_HASHMAP_INVALID);
  FUZZ_CHECK_EQ(hashmap_size(nullptr), 0);
  hashmap_destroy(nullptr, Release, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qorfuzz::SilenceStdout();
  qorfuzz::InitTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  State st;
  st.map = hashmap_create();
  FUZZ_CHECK(st.map != nullptr);
  FUZZ_CHECK_EQ(hashmap_size(st.map), 0);
  Fault fault;
  int ops_since_check = 0;
  while (!in.Empty()) {
    uint8_t op = in.U8();
    static const char kOps[] = "pgrRibBDzf";
    if (strchr(kOps, op) == nullptr || op == 0) op = static_cast<uint8_t>(kOps[op % (sizeof(kOps) - 1)]);
    Fault now = fault;
    fault.at = 0;
    switch (op) {
      case 'p': Put(st, in.Str(), now); break;
      case 'g': Get(st, in.Str()); break;
      case 'r': {
        std::string key = in.Str();
        Remove(st, key, (in.U8() & 1) != 0);
        break;
      }
      case 'R': {
        FUZZ_TRACE("remove_all\n");
        const int32_t ts = st.map->table_size;
        FUZZ_CHECK_EQ(hashmap_remove_all(st.map), QOR_HASHMAP_OK);
        st.model.clear();
        FUZZ_CHECK_EQ(st.map->table_size, ts);  // a grown table stays grown
        break;
      }
      case 'i': Iterate(st, in.U8()); break;
      case 'b':
      case 'B': {
        const uint8_t n = in.U8();
        const std::string prefix = in.Str();
        for (unsigned i = 0; i < n; i++) {
          const std::string key = prefix + std::to_string(i);
          if (op == 'b') {
            Put(st, key, now);
            now.at = 0;  // the failure, if any, goes to the first put
          } else {
            Remove(st, key, false);
          }
        }
        break;
      }
      case 'D':
        FUZZ_TRACE("destroy and create\n");
        DestroyAndRecreate(st, (in.U8() & 1) != 0);
        break;
      case 'z': NullArguments(st); break;
      case 'f':
        fault.at = in.U8() % 8 + 1;
        FUZZ_TRACE("fail allocation %ld of the next operation\n", fault.at);
        break;
    }
    // The whole-table walk costs a pass over every slot: after each change
    // while the table is small, every 16th operation once it has grown.
    const bool changed = strchr("prRbBD", op) != nullptr;
    if ((changed && st.map->table_size <= 1024) || ++ops_since_check >= 16) {
      CheckTable(st);
      ops_since_check = 0;
    }
  }
  CheckTable(st);
  // Quiet destroy: removing everything first keeps the per-entry lines out.
  FUZZ_CHECK_EQ(hashmap_remove_all(st.map), QOR_HASHMAP_OK);
  FUZZ_CHECK_EQ(hashmap_size(st.map), 0);
  hashmap_destroy(st.map, nullptr, nullptr);
  return 0;
}
