/* SPDX-License-Identifier: MIT */
// hashmap/hashmap_internal.h - the map's records and its internal steps,
// shared by hashmap.cpp and the white-box test.
//
// Invariants of a map:
//  - table_size is a power of two, 256 or more, at most kHashmapMaxSlots;
//  - size is the number of slots in use (tag not 0) and never exceeds
//    table_size / 2;
//  - an entry stands at most 7 slots (cyclically) after its home slot
//    (hash % table_size), and no key is in the map twice;
//  - a free slot and its tag are all zero: there are no deletion markers,
//    so a lookup walks all 8 slots of the path and a free slot does not
//    end it; tag table_size + i repeats tag i for i < 7;
//  - an entry's key stands in its own slot (inline_key) or is a heap copy
//    that only this slot owns.
#ifndef QOR_HASHMAP_HASHMAP_INTERNAL_H
#define QOR_HASHMAP_HASHMAP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "qor/hashmap.h"

// A table is two arrays in one allocation, on a 64-byte boundary: a tag
// byte per slot, then the slots.  A tag is 0 for a free slot, else 0x80 |
// the top 7 bits of the key's hash; the first 7 tags are repeated after
// the last, so the 8 tags of any probe path are 8 consecutive bytes, one
// word read, and a lookup touches only the slots whose tag matches.
//
// A slot is packed: the value, then 17 bytes that hold either a key of up
// to 16 characters with its NUL, or a longer key's heap copy and hash with
// the last byte 1.  21 bytes with 32-bit pointers, 25 with 64-bit ones;
// with its tag, 22 bytes a slot on armhf, 44 an entry at half load.  A
// short key stands in its slot, so a hit reads its slot (and, in a table
// of up to kHashmapCachedTags slots, its tags).
namespace qor {
constexpr size_t kHashmapInlineKey = 17;  // characters + NUL
constexpr size_t kHashmapSlotBytes = sizeof(void *) + kHashmapInlineKey;
constexpr size_t kHashmapSlotAlign = 64;
// The byte of a slot's key part that tells a heap key (1) from an inline
// one (0: an inline key's NUL or the zero fill after it).
constexpr size_t kHashmapHeapFlag = kHashmapInlineKey - 1;
}  // namespace qor

struct __attribute__((packed)) hashmap_heap_key {
  char *key;      // the map's own copy
  uint32_t hash;  // its hash before the modulo, so growth never rehashes it
};

struct __attribute__((packed)) hashmap_slot {
  void *data;  // the caller's value, never looked into
  union {
    char inline_key[qor::kHashmapInlineKey];  // a short key and its NUL
    hashmap_heap_key heap;                    // a longer key
  };
};
static_assert(sizeof(hashmap_slot) == qor::kHashmapSlotBytes, "a slot is packed");
static_assert(sizeof(hashmap_heap_key) <= qor::kHashmapHeapFlag, "the heap flag follows the heap key");

struct hashmap_table {
  int32_t table_size;  // number of slots
  int32_t size;        // number of entries
  // table_size zero-filled slots, owned by the map, on a 64-byte boundary,
  // their tags just before them in the same allocation (HashmapTags).
  hashmap_slot *slots;
};

namespace qor {

// Bytes of the tag array before a table's slots: a tag per slot and the 7
// repeated ones, rounded up so that the slots start on a 64-byte boundary.
inline size_t HashmapTagBytes(int32_t tableSize) {
  return (static_cast<size_t>(tableSize) + 7u + kHashmapSlotAlign - 1u) & ~(kHashmapSlotAlign - 1u);
}
inline uint8_t *HashmapTags(hashmap_slot *slots, int32_t tableSize) {
  return reinterpret_cast<uint8_t *>(slots) - HashmapTagBytes(tableSize);
}
inline const uint8_t *HashmapTags(const hashmap_table *map) { return HashmapTags(map->slots, map->table_size); }
// The tag of an entry whose key has this hash (never 0).
inline uint8_t HashmapTag(uint32_t hash) { return static_cast<uint8_t>(0x80u | (hash >> 25)); }

inline bool SlotInUse(const hashmap_table *map, int32_t i) { return HashmapTags(map)[i] != 0; }
inline bool SlotInline(const hashmap_slot &s) { return s.inline_key[kHashmapHeapFlag] == 0; }
// The key of the entry in slot `i` (NUL-terminated), or null for a free slot.
inline const char *SlotKey(const hashmap_table *map, int32_t i) {
  if (!SlotInUse(map, i)) return nullptr;
  const hashmap_slot &s = map->slots[i];
  return SlotInline(s) ? s.inline_key : s.heap.key;
}
// The hash before the modulo of the entry in `s`: stored for a heap key,
// computed again from the characters for an inline one.
uint32_t SlotHash(const hashmap_slot &s);

constexpr int32_t kHashmapInitialSlots = QOR_HASHMAP_INITIAL_SLOTS;
constexpr int32_t kHashmapProbeLength = QOR_HASHMAP_PROBE_LENGTH;
// Largest table: the next doubling would overflow int32_t.
constexpr int32_t kHashmapMaxSlots = 1 << 30;
// One put grows the table to at most this many times the slots its
// entries, the new one included, need at the half-full point (the
// smallest table of kHashmapInitialSlots or more that holds them at most
// half full).  Half-full growth always stays within it; what it stops is
// a path of colliding keys doubling a sparse table again and again.
constexpr int32_t kHashmapGrowthBound = 64;
// Largest table whose lookups read the path's tags before any slot; a
// larger one compares the home slot first.  A larger table's slots (25 MiB
// at 2^20 on x86-64) do not stay in the caches, so a hit's slot is a miss
// to memory either way, and reading the tags first only delays it: that
// costs the hits more than it saves the misses, which now read their home
// slot.
constexpr int32_t kHashmapCachedTags = 1 << 19;
// The slot search's "no slot here" answer; never leaves the module.
constexpr int32_t kHashmapNoSlot = -2;

// CRC-32 over the reflected polynomial 0xEDB88320, register starting at 0
// and no final inversion: "abc" gives 0xCA6598D0.
uint32_t crc32(const void *bytes, size_t count);

// The mixing of a key's CRC into its hash (before the modulo).
uint32_t HashmapMix(uint32_t crc);

// Home slot of `key`: HashmapMix(crc32(key)) % table_size.
int32_t _find_hash_index(const hashmap_table *map, const char *key);

// The slot for inserting `key`: the slot already holding it (in use), else
// the first free slot of its probe path; kHashmapNoSlot when the key is
// absent and the table is half full or the path holds 8 other keys.
int32_t _hashmap_hash(const hashmap_table *map, const char *key);

// The largest table one put on `map` may grow it to (kHashmapGrowthBound).
int32_t HashmapGrowthLimit(const hashmap_table *map);

// Doubles the table (more than once if the entries do not all fit), moving
// every entry, to at most `maxSlots` slots (a power of two).  The new table
// is complete before the old one is freed.  Returns 0, or
// QOR_HASHMAP_NO_MEMORY with the map unchanged.
int32_t _hashmap_rehash(hashmap_table *map, int32_t maxSlots = kHashmapMaxSlots);

}  // namespace qor

#endif  // QOR_HASHMAP_HASHMAP_INTERNAL_H
