// hashmap/hashmap_internal.h - the map's records and its internal steps,
// shared by hashmap.cpp and the white-box test.
//
// Invariants of a map:
//  - table_size is a power of two, 256 or more, at most kHashmapMaxSlots;
//  - size is the number of slots in use (SlotInUse) and never exceeds
//    table_size / 2;
//  - an entry stands at most 7 slots (cyclically) after its home slot
//    (hash % table_size), and no key is in the map twice;
//  - a free slot is all zero: there are no deletion markers, so a lookup
//    walks all 8 slots of the path and a free slot does not end it;
//  - an entry's key stands in its own slot (inline_key) or is a heap copy
//    that only this slot owns.
#ifndef QOR_HASHMAP_HASHMAP_INTERNAL_H
#define QOR_HASHMAP_HASHMAP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "qor/hashmap.h"

// A slot is packed: the value, one meta byte, then either a short key's
// characters or a long key's heap copy and hash.  22 bytes with 32-bit
// pointers (two slots per entry at half load come to 44 bytes, a key of up
// to 16 characters included), 32 with 64-bit ones, the array starting on a
// 64-byte boundary.  A key shorter than kHashmapInlineKey stands in the
// slot, so a hit reads the slot's bytes and nothing else.
namespace qor {
constexpr size_t kHashmapSlotBytes = sizeof(void *) == 4 ? 22 : 32;
constexpr size_t kHashmapInlineKey = kHashmapSlotBytes - sizeof(void *) - 1;  // characters + NUL
constexpr size_t kHashmapSlotAlign = 64;
// Low 5 bits of the meta byte: 0 free, 1 + length for an inline key, this
// for a heap key.  High 3 bits: the top 3 bits of the key's hash, so that
// one byte compare rules out most other keys of a path before any
// character is read.
constexpr uint8_t kHashmapHeapKey = 31;
constexpr uint8_t kHashmapLengthBits = 31;
static_assert(kHashmapInlineKey < kHashmapHeapKey, "an inline length fits the meta byte");
}  // namespace qor

struct __attribute__((packed)) hashmap_heap_key {
  char *key;      // the map's own copy
  uint32_t hash;  // its hash before the modulo, so growth never rehashes it
};

struct __attribute__((packed)) hashmap_slot {
  void *data;    // the caller's value, never looked into
  uint8_t meta;  // see kHashmapHeapKey; 0 when the slot is free
  union {
    char inline_key[qor::kHashmapInlineKey];  // a short key and its NUL
    hashmap_heap_key heap;                    // a longer key
  };
};
static_assert(sizeof(hashmap_slot) == qor::kHashmapSlotBytes, "a slot is packed");

namespace qor {

inline bool SlotInUse(const hashmap_slot &s) { return (s.meta & kHashmapLengthBits) != 0; }
inline bool SlotInline(const hashmap_slot &s) {
  return SlotInUse(s) && (s.meta & kHashmapLengthBits) != kHashmapHeapKey;
}
// The entry's key (NUL-terminated), or null for a free slot.
inline const char *SlotKey(const hashmap_slot &s) {
  if (!SlotInUse(s)) return nullptr;
  return SlotInline(s) ? s.inline_key : s.heap.key;
}
// The entry's hash before the modulo: stored for a heap key, computed
// again from the characters for an inline one.
uint32_t SlotHash(const hashmap_slot &s);

}  // namespace qor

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
