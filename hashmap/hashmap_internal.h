// hashmap/hashmap_internal.h - the map's records and its internal steps,
// shared by hashmap.cpp and the white-box test.
//
// Invariants of a map:
//  - table_size is a power of two, 256 or more, at most kHashmapMaxSlots;
//  - size is the number of slots with in_use 1 and never exceeds
//    table_size / 2;
//  - an entry stands at most 7 slots (cyclically) after its home slot
//    (hash % table_size), and no key is in the map twice;
//  - a free slot is all zero: there are no deletion markers, so a lookup
//    walks all 8 slots of the path and a free slot does not end it;
//  - an entry's key points into its own slot (inline_key) or to a heap copy
//    that only this slot owns.
#ifndef QOR_HASHMAP_HASHMAP_INTERNAL_H
#define QOR_HASHMAP_HASHMAP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "qor/hashmap.h"

// A slot is a fixed piece of a cache line: 32 bytes with 32-bit pointers,
// 48 with 64-bit ones, the array starting on a 64-byte boundary.  A key shorter than kHashmapInlineKey (17 characters or
// less with 32-bit pointers, 25 with 64-bit ones) stands in the slot
// itself, so a hit reads the value, the hash and the key's characters from
// the slot's first bytes and nothing else; a longer key is a heap copy.
namespace qor {
constexpr size_t kHashmapSlotBytes = sizeof(void *) == 4 ? 32 : 48;
constexpr size_t kHashmapInlineKey = kHashmapSlotBytes - 2 * sizeof(void *) - 6;
constexpr size_t kHashmapSlotAlign = 64;
}  // namespace qor

struct hashmap_slot {
  void *data;  // the caller's value, never looked into
  // The key's mixed hash before the modulo (the home slot is hash %
  // table_size), kept so that probing compares keys only on a hash match
  // and growth never hashes a key again.
  uint32_t hash;
  uint8_t in_use;      // 1 when the slot holds an entry
  uint8_t inline_len;  // 1 + length of a key kept in inline_key, else 0
  // A short key's characters and terminator; all zero otherwise.
  char inline_key[qor::kHashmapInlineKey];
  // The key: inline_key of this very slot for a short key, else the map's
  // own heap copy; null when free.  A slot that moves takes its inline key
  // along, so the pointer is set again wherever a slot is copied.
  char *key;
};
static_assert(sizeof(hashmap_slot) == qor::kHashmapSlotBytes, "a slot is a fixed piece of a cache line");

struct hashmap_table {
  int32_t table_size;  // number of slots
  int32_t size;        // number of entries
  // table_size zero-filled slots, owned by the map, on a 64-byte boundary
  // inside an allocation of their own (SlotArray in hashmap.cpp).
  hashmap_slot *slots;
};

namespace qor {

constexpr int32_t kHashmapInitialSlots = QOR_HASHMAP_INITIAL_SLOTS;
constexpr int32_t kHashmapProbeLength = QOR_HASHMAP_PROBE_LENGTH;
// Largest table: the next doubling would overflow int32_t.
constexpr int32_t kHashmapMaxSlots = 1 << 30;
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

// Doubles the table (more than once if the entries do not all fit), moving
// every entry.  The new table is complete before the old one is freed.
// Returns 0, or QOR_HASHMAP_NO_MEMORY with the map unchanged.
int32_t _hashmap_rehash(hashmap_table *map);

}  // namespace qor

#endif  // QOR_HASHMAP_HASHMAP_INTERNAL_H
