// SPDX-License-Identifier: MIT
// hashmap/hashmap.cpp - the string-keyed hash map.
//
// Open addressing with linear probing over paths of 8 slots and no deletion
// markers: a removed entry leaves an all-zero slot, so lookups always walk
// the whole path.  Because a put first looks along the whole path for its
// key, a key is never in the map twice, even after removals opened holes in
// front of it.
//
// A key short enough keeps its characters in its slot, a longer one its
// heap copy and hash there (see hashmap_slot), so that the common hit costs
// one slot (and, in a table small enough, its path's tags).  A tag byte
// per slot, in an array of its own before the slots, holds 7 bits of the
// hash: the 8 tags of a path are one word, which finds the candidates of a
// lookup and the free slots of a put without reading any slot, and in a
// table whose tags stay cached a miss reads no slot at all in the common
// case.
//
// Growth doubles the table when it is half full or a new key's path is
// taken.  It builds the complete new table beside the old one (moving the
// slots with their inline keys and the heap copies' pointers, allocating
// nothing per entry) and only then frees the old array, so a growth that
// fails leaves the map exactly as it was.  Keys whose hashes collide can
// keep a path full however large the table gets, and the hash is easy to
// invert, so such keys are easy to make; a full path in a table that is
// not half full therefore grows it only when the path's hashes show that
// some size within the growth bound parts the keys (GrowthCanPlace,
// HashmapGrowthLimit), and the put fails instead otherwise.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "core/alloc.h"
#include "core/dcheck.h"
#include "core/log.h"
#include "hashmap/hashmap_internal.h"

namespace qor {

namespace {

// Bytes the CRC takes at a time: 16 where 8 KiB more of tables is of no
// account, 8 on 32-bit targets (the device, whose library size is
// budgeted).
constexpr size_t kCrcBlock = sizeof(void *) >= 8 ? 16 : 8;

// CRC tables for slicing by kCrcBlock: v[0] is the classic byte table, and
// v[k][i] is the register after byte i followed by k zero bytes, so a
// block folds in with independent lookups instead of a chain.  Same result
// as the byte-at-a-time loop.
struct CrcTables {
  uint32_t v[kCrcBlock][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t.v[0][i] = c;
  }
  for (size_t k = 1; k < kCrcBlock; k++) {
    for (uint32_t i = 0; i < 256; i++) t.v[k][i] = (t.v[k - 1][i] >> 8) ^ t.v[0][t.v[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

// The register after the `R` bytes at `p` (R at most kCrcBlock), from `crc`
// (0 when R < 4): the register folds into the first four bytes, and byte i
// then contributes v[R - 1 - i][byte], independent of the others.  Every
// byte is loaded on its own, addressed from `p` alone, which costs fewer
// instructions than taking words apart and lets the loads start before the
// key's length is known; four sums, so the lookups do not wait for one
// another.
template <size_t R>
__attribute__((always_inline)) inline uint32_t CrcRun(uint32_t crc, const unsigned char *p) {
  uint32_t sum[4] = {0, 0, 0, 0};
#pragma GCC unroll 16
  for (size_t i = 0; i < R; i++) {
    const unsigned folded = i < 4 ? (crc >> (8 * i)) & 0xFFu : 0u;
    sum[i & 3u] ^= kCrc.v[R - 1 - i][p[i] ^ folded];
  }
  return (sum[0] ^ sum[1]) ^ (sum[2] ^ sum[3]);
}

// The CRC of the `n` bytes at `p`.  The register starts at 0, so the first
// (n - 1) % kCrcBlock + 1 bytes are one run taken by straight-line code
// chosen by their count (no register to fold in, no loop), and whole blocks
// follow.  A key of up to kCrcBlock characters costs two instructions a
// byte.
__attribute__((always_inline)) inline uint32_t CrcBytes(const unsigned char *p, size_t n) {
  if (n == 0) return 0;
  const size_t head = (n - 1) % kCrcBlock + 1;
  uint32_t crc = 0;
  switch (head) {
    // Counts above kCrcBlock never occur; their template argument is kept
    // in range.
#define QOR_CRC_RUN(k)                                    \
  case k:                                                 \
    crc = CrcRun<(k) <= kCrcBlock ? (k) : 1>(0, p);       \
    break;
    QOR_CRC_RUN(1)
    QOR_CRC_RUN(2)
    QOR_CRC_RUN(3)
    QOR_CRC_RUN(4)
    QOR_CRC_RUN(5)
    QOR_CRC_RUN(6)
    QOR_CRC_RUN(7)
    QOR_CRC_RUN(8)
    QOR_CRC_RUN(9)
    QOR_CRC_RUN(10)
    QOR_CRC_RUN(11)
    QOR_CRC_RUN(12)
    QOR_CRC_RUN(13)
    QOR_CRC_RUN(14)
    QOR_CRC_RUN(15)
    QOR_CRC_RUN(16)
#undef QOR_CRC_RUN
    default:
      break;
  }
  const unsigned char *const end = p + n;
  for (p += head; p != end; p += kCrcBlock) crc = CrcRun<kCrcBlock>(crc, p);
  return crc;
}

struct KeyHash {
  uint32_t hash;
  size_t len;
};

// HashmapMix(crc32(key, strlen(key))), keeping the length for the copy.
// Two passes on purpose: a one-pass walk that reads whole words may read
// bytes past the terminator (harmless within a page, but outside the
// string), which memory checkers such as valgrind report in every program
// that uses the map.  strlen is the C library's, which they know.  The
// CRC is inlined here, for get, and called (crc32) everywhere else, which
// keeps one more copy of it only.
__attribute__((always_inline)) inline KeyHash HashKeyInline(const char *key) {
  const size_t len = strlen(key);
  return {HashmapMix(CrcBytes(reinterpret_cast<const unsigned char *>(key), len)), len};
}

inline KeyHash HashKey(const char *key) {
  const size_t len = strlen(key);
  return {HashmapMix(crc32(key, len)), len};
}

// table_size is a power of two, so the modulo is a mask.
inline uint32_t Mask(int32_t tableSize) { return static_cast<uint32_t>(tableSize) - 1u; }

// Whether the `len` bytes at `a` and `b` are equal, for a `len` of at most
// 16: two words that may overlap, read here rather than through a call,
// which cost a hit as much as the rest of its comparison.
// The first and the last word of `len` bytes, sizeof(W) <= len <= 2 * sizeof(W).
template <typename W>
inline bool SameEnds(const char *a, const char *b, size_t len) {
  W x0, y0, x1, y1;
  memcpy(&x0, a, sizeof(W));
  memcpy(&y0, b, sizeof(W));
  memcpy(&x1, a + len - sizeof(W), sizeof(W));
  memcpy(&y1, b + len - sizeof(W), sizeof(W));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

inline bool SameBytes(const char *a, const char *b, size_t len) {
  if (len >= 8) return SameEnds<uint64_t>(a, b, len);
  if (len >= 4) return SameEnds<uint32_t>(a, b, len);
  for (; len > 0; len--, a++, b++) {
    if (*a != *b) return false;
  }
  return true;
}

// Bit 8n+7 set for each n in 0..7 where tag (home + n) equals `want`: the
// path's 8 tags in one word (the repeated tags cover a path that wraps).
inline uint64_t PathMatches(const uint8_t *tags, uint32_t home, uint8_t want) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  uint64_t w;
  memcpy(&w, tags + home, 8);
  const uint64_t x = w ^ (0x0101010101010101ull * want);
  // High bit of each byte of x that is zero, exactly (no borrow between bytes).
  return ~(((x & kLow7) + kLow7) | x | kLow7);
#else
  uint64_t bits = 0;
  for (uint32_t n = 0; n < 8; n++) {
    if (tags[home + n] == want) bits |= uint64_t{0x80} << (8 * n);
  }
  return bits;
#endif
}

inline uint32_t FirstOnPath(uint64_t bits) { return static_cast<uint32_t>(__builtin_ctzll(bits)) >> 3; }

// Sets tag `i`, and its repetition after the last for the first 7.
inline void SetTag(uint8_t *tags, int32_t tableSize, uint32_t i, uint8_t tag) {
  tags[i] = tag;
  if (i < 7u) tags[static_cast<uint32_t>(tableSize) + i] = tag;
}

// Whether the entry of `s`, whose tag matched, has the key `key`: an inline
// key by its terminator's place and its characters, in place; a heap key
// by its hash and then its characters.
inline bool SameKey(const hashmap_slot &s, const char *key, KeyHash kh) {
  if (kh.len < kHashmapInlineKey) {
    return SlotInline(s) && s.inline_key[kh.len] == '\0' && SameBytes(s.inline_key, key, kh.len);
  }
  return !SlotInline(s) && s.heap.hash == kh.hash && strcmp(s.heap.key, key) == 0;
}

// Index of the entry holding `key` on the path from `home`, or -1; the
// path positions in `compared` (bit 8n+7 for position n) are already known
// not to hold it.  Only slots whose tag matches are read.
__attribute__((always_inline)) inline int32_t ScanPath(const hashmap_table *map, const char *key, KeyHash kh,
                                                       uint32_t home, uint64_t compared) {
  const uint32_t mask = Mask(map->table_size);
  for (uint64_t m = PathMatches(HashmapTags(map), home, HashmapTag(kh.hash)) & ~compared; m != 0; m &= m - 1) {
    const uint32_t i = (home + FirstOnPath(m)) & mask;
    if (SameKey(map->slots[i], key, kh)) return static_cast<int32_t>(i);
  }
  return -1;
}

__attribute__((noinline)) int32_t ScanRestOfPath(const hashmap_table *map, const char *key, KeyHash kh,
                                                 uint32_t home) {
  return ScanPath(map, key, kh, home, 0x80);
}

// Index of the entry holding `key` on its path, or -1.
//
// In a table of up to kHashmapCachedTags slots the tags come first: the
// home slot is fetched beside them, and a key that is not there is told
// without reading any slot.  In a larger table, whose slots are read from
// memory, the tags are left for later: the home slot, where most entries
// stand, is compared first, so that such a hit reads one slot and nothing
// else (a free slot is all zero, which only the empty key would match).
__attribute__((always_inline)) inline int32_t FindEntry(const hashmap_table *map, const char *key, KeyHash kh) {
  const uint32_t home = kh.hash & Mask(map->table_size);
  if (map->table_size > kHashmapCachedTags && kh.len != 0) {
    if (SameKey(map->slots[home], key, kh)) return static_cast<int32_t>(home);
    return ScanRestOfPath(map, key, kh, home);
  }
  __builtin_prefetch(&map->slots[home]);
  return ScanPath(map, key, kh, home, 0);
}

// A large table is read at random, one slot a lookup: on 4 KiB pages
// nearly every lookup of a table of some megabytes also misses the TLB.
// Where the kernel offers transparent huge pages on request, the table's
// whole 2 MiB blocks ask for them (a hint: refused or unsupported, nothing
// changes).  The memory is fresh from calloc, not yet touched.
void AdviseHugePages(char *raw, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(raw) + kHuge - 1u) & ~(kHuge - 1u);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(raw) + bytes) & ~(kHuge - 1u);
  if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)raw;
  (void)bytes;
#endif
}

// A zero-filled table of `count` slots, their tags before them (see
// HashmapTags), starting on a kHashmapSlotAlign boundary so that slots fall
// on cache lines the same way in every table: allocated that many bytes
// larger, with the tags' distance from the allocation's start (1 to
// kHashmapSlotAlign) in the byte before them.  Null when out of memory or
// when the size does not fit in a size_t.
hashmap_slot *NewSlots(int32_t count) {
  const size_t n = static_cast<size_t>(count);
  const size_t tagBytes = HashmapTagBytes(count);
  if (n > (SIZE_MAX - kHashmapSlotAlign - tagBytes) / sizeof(hashmap_slot)) return nullptr;
  const size_t bytes = tagBytes + n * sizeof(hashmap_slot) + kHashmapSlotAlign;
  char *raw = static_cast<char *>(Calloc(bytes, 1));
  if (raw == nullptr) return nullptr;
  AdviseHugePages(raw, bytes);
  const uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + kHashmapSlotAlign) & ~(uintptr_t{kHashmapSlotAlign} - 1u);
  char *tags = reinterpret_cast<char *>(start);
  tags[-1] = static_cast<char>(tags - raw);
  return reinterpret_cast<hashmap_slot *>(tags + tagBytes);
}

void FreeSlots(hashmap_slot *slots, int32_t count) {
  uint8_t *tags = HashmapTags(slots, count);
  free(tags - tags[-1]);
}

// First free slot on the path of `hash` in a table of `tags`, or
// kHashmapNoSlot.
int32_t FreeSlot(const uint8_t *tags, int32_t tableSize, uint32_t hash) {
  const uint32_t mask = Mask(tableSize);
  const uint32_t home = hash & mask;
  const uint64_t m = PathMatches(tags, home, 0);
  if (m == 0) return kHashmapNoSlot;
  return static_cast<int32_t>((home + FirstOnPath(m)) & mask);
}

// The slot for a key known to be absent: kHashmapNoSlot when the table is
// half full or the key's path is taken.
int32_t SlotForNewKey(const hashmap_table *map, uint32_t hash) {
  if (map->size >= map->table_size / 2) return kHashmapNoSlot;
  return FreeSlot(HashmapTags(map), map->table_size, hash);
}

// Whether doubling, to at most `maxSlots`, can give the new key of `hash`
// a place when its probe path is full in a table that is not half full.
// The path's eight entries and the key are placed alone, size after size,
// as growth places them (entries first, then the key): true at the first
// size where the key finds a free slot on its path.  With linear probing
// the slots a set of entries takes do not depend on the order they are
// placed in.  Other entries are left out, so a true can still meet a full
// path after growing; the put then asks again at the new size.  False
// means the hashes keep the nine on one run of 8 slots at every size up
// to `maxSlots` (they agree in every bit such a table uses, or fall back
// into the same run), so growing would only spend memory.
bool GrowthCanPlace(const hashmap_table *map, uint32_t hash, int32_t maxSlots) {
  constexpr int32_t kPath = kHashmapProbeLength;
  uint32_t hashes[kPath];
  uint32_t at[kPath];  // slot of each entry at the size reached so far
  uint32_t mask = Mask(map->table_size);
  for (int32_t n = 0; n < kPath; n++) {
    at[n] = ((hash & mask) + static_cast<uint32_t>(n)) & mask;
    hashes[n] = SlotHash(map->slots[at[n]]);
  }
  for (uint32_t size = static_cast<uint32_t>(map->table_size) * 2u; size <= static_cast<uint32_t>(maxSlots);
       size *= 2u) {
    mask = size - 1u;
    auto taken = [&](uint32_t slot, int32_t placed) {
      for (int32_t k = 0; k < placed; k++) {
        if (at[k] == slot) return true;
      }
      return false;
    };
    // Each entry finds a place: at most 7 stand before it.
    for (int32_t k = 0; k < kPath; k++) {
      uint32_t slot = hashes[k] & mask;
      while (taken(slot, k)) slot = (slot + 1u) & mask;
      at[k] = slot;
    }
    for (int32_t n = 0; n < kPath; n++) {
      if (!taken((hash + static_cast<uint32_t>(n)) & mask, kPath)) return true;
    }
  }
  return false;
}

// Copies every entry of `map` into the empty table `slots` of
// `tableSize`, in old slot order.  False when one does not fit on its path;
// `map` is untouched either way (heap copies are shared until the caller
// commits).  Inline keys are hashed again here, the price of not storing
// their hash.
bool PlaceAll(const hashmap_table *map, hashmap_slot *slots, int32_t tableSize) {
  const uint8_t *from = HashmapTags(map);
  uint8_t *to = HashmapTags(slots, tableSize);
  for (int32_t i = 0; i < map->table_size; i++) {
    if (from[i] == 0) continue;
    const hashmap_slot &s = map->slots[i];
    const int32_t at = FreeSlot(to, tableSize, SlotHash(s));
    if (at < 0) return false;
    memcpy(&slots[at], &s, sizeof(s));
    SetTag(to, tableSize, static_cast<uint32_t>(at), from[i]);
  }
  return true;
}

// Makes slot `i`, in use, all zero with its tag: free, as if never used.
void ClearSlot(hashmap_table *map, int32_t i) {
  hashmap_slot &s = map->slots[i];
  if (!SlotInline(s)) free(s.heap.key);
  memset(&s, 0, sizeof(s));
  SetTag(HashmapTags(map->slots, map->table_size), map->table_size, static_cast<uint32_t>(i), 0);
}

}  // namespace

uint32_t crc32(const void *bytes, size_t count) { return CrcBytes(static_cast<const unsigned char *>(bytes), count); }

uint32_t HashmapMix(uint32_t h) {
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

uint32_t SlotHash(const hashmap_slot &s) {
  if (!SlotInline(s)) return s.heap.hash;
  return HashKey(s.inline_key).hash;
}

int32_t _find_hash_index(const hashmap_table *map, const char *key) {
  return static_cast<int32_t>(HashKey(key).hash & Mask(map->table_size));
}

int32_t _hashmap_hash(const hashmap_table *map, const char *key) {
  const KeyHash kh = HashKey(key);
  const int32_t at = FindEntry(map, key, kh);
  if (at >= 0) return at;
  return SlotForNewKey(map, kh.hash);
}

int32_t HashmapGrowthLimit(const hashmap_table *map) {
  int64_t need = kHashmapInitialSlots;
  while (need / 2 < static_cast<int64_t>(map->size) + 1) need *= 2;
  const int64_t limit = need * kHashmapGrowthBound;
  return limit < kHashmapMaxSlots ? static_cast<int32_t>(limit) : kHashmapMaxSlots;
}

int32_t _hashmap_rehash(hashmap_table *map, int32_t maxSlots) {
  int32_t tableSize = map->table_size;
  for (;;) {
    if (tableSize > maxSlots / 2) return QOR_HASHMAP_NO_MEMORY;
    tableSize *= 2;
    hashmap_slot *slots = NewSlots(tableSize);
    if (slots == nullptr) return QOR_HASHMAP_NO_MEMORY;
    if (PlaceAll(map, slots, tableSize)) {
      FreeSlots(map->slots, map->table_size);
      map->slots = slots;
      map->table_size = tableSize;
      return QOR_HASHMAP_OK;
    }
    // The order of re-insertion pushed an entry off its path: try twice as
    // many slots.  The old table still holds everything.
    FreeSlots(slots, tableSize);
  }
}

}  // namespace qor

using qor::kHashmapNoSlot;

hashmap_table *hashmap_create(void) {
  hashmap_table *map = static_cast<hashmap_table *>(qor::Calloc(1, sizeof(hashmap_table)));
  // The map's documented answer to no memory is to end the process with
  // that status; exit() runs the atexit handlers, which a racing thread's
  // exit would also run: the process is ending either way.
  if (map == nullptr) exit(QOR_HASHMAP_NO_MEMORY);  // NOLINT(concurrency-mt-unsafe)
  map->slots = qor::NewSlots(qor::kHashmapInitialSlots);
  if (map->slots == nullptr) {
    free(map);
    exit(QOR_HASHMAP_NO_MEMORY);  // NOLINT(concurrency-mt-unsafe): as above
  }
  map->table_size = qor::kHashmapInitialSlots;
  return map;
}

int32_t hashmap_put(hashmap_table *map, const char *key, void *value) {
  if (map == nullptr || key == nullptr) return QOR_HASHMAP_INVALID;
  const qor::KeyHash kh = qor::HashKey(key);
  if (qor::FindEntry(map, key, kh) >= 0) return QOR_HASHMAP_EXISTS;
  int32_t slot = qor::SlotForNewKey(map, kh.hash);
  // Half-full growth stays within the limit (the entries then need twice
  // the table at least); a full path may grow the table only up to it.
  const int32_t limit = qor::HashmapGrowthLimit(map);
  while (slot == kHashmapNoSlot) {
    // A path of 8 taken slots in a table that is not half full grows only
    // where a table within the limit parts the nine keys: for keys of one
    // hash, or forged to share their low bits, it never does, and doubling
    // would spend memory for nothing.
    const bool halfFull = map->size >= map->table_size / 2;
    if (!halfFull && !qor::GrowthCanPlace(map, kh.hash, limit)) return QOR_HASHMAP_NO_MEMORY;
    if (qor::_hashmap_rehash(map, limit) != QOR_HASHMAP_OK) return QOR_HASHMAP_NO_MEMORY;
    slot = qor::SlotForNewKey(map, kh.hash);
  }
  // The loop leaves only with a free slot on the key's path.
  QOR_DCHECK(slot >= 0 && slot < map->table_size && qor::HashmapTags(map)[slot] == 0);
  hashmap_slot &s = map->slots[slot];
  if (kh.len < qor::kHashmapInlineKey) {
    memcpy(s.inline_key, key, kh.len + 1);
  } else {
    char *copy = qor::StrNDup(key, kh.len);
    if (copy == nullptr) return QOR_HASHMAP_NO_MEMORY;
    s.heap.key = copy;
    s.heap.hash = kh.hash;
    s.inline_key[qor::kHashmapHeapFlag] = 1;
  }
  s.data = value;
  qor::SetTag(qor::HashmapTags(map->slots, map->table_size), map->table_size, static_cast<uint32_t>(slot),
              qor::HashmapTag(kh.hash));
  map->size++;
  return QOR_HASHMAP_OK;
}

int32_t hashmap_get(hashmap_table *map, const char *key, void **out) {
  if (out != nullptr) *out = nullptr;
  if (map == nullptr || key == nullptr || out == nullptr) return QOR_HASHMAP_INVALID;
  const int32_t at = qor::FindEntry(map, key, qor::HashKeyInline(key));
  if (at < 0) return QOR_HASHMAP_NOT_FOUND;
  *out = map->slots[at].data;
  return QOR_HASHMAP_OK;
}

int32_t hashmap_iterate(hashmap_table *map, hashmap_visit_fn fn, void *arg) {
  if (hashmap_size(map) <= 0) return QOR_HASHMAP_NOT_FOUND;
  if (fn == nullptr) return QOR_HASHMAP_INVALID;
  // The tags are looked up again after every visit: a visitor that puts
  // anyway (against the rule) may have grown the table and freed these.
  for (int32_t i = 0; i < map->table_size; i++) {
    if (!qor::SlotInUse(map, i)) continue;
    const int32_t status = fn(map->slots[i].data, arg);
    if (status != 0) return status;
  }
  return QOR_HASHMAP_OK;
}

int32_t hashmap_remove(hashmap_table *map, const char *key, void **out) {
  if (out != nullptr) *out = nullptr;
  if (map == nullptr || key == nullptr) return QOR_HASHMAP_INVALID;
  const int32_t at = qor::FindEntry(map, key, qor::HashKey(key));
  if (at < 0) return QOR_HASHMAP_NOT_FOUND;
  if (out != nullptr) *out = map->slots[at].data;
  qor::ClearSlot(map, at);
  map->size--;
  return QOR_HASHMAP_OK;
}

int32_t hashmap_remove_all(hashmap_table *map) {
  if (map == nullptr) return QOR_HASHMAP_INVALID;
  for (int32_t i = 0; i < map->table_size && map->size > 0; i++) {
    if (!qor::SlotInUse(map, i)) continue;
    qor::ClearSlot(map, i);
    map->size--;
  }
  return QOR_HASHMAP_OK;
}

void hashmap_destroy(hashmap_table *map, hashmap_release_fn fn, void *arg) {
  if (map == nullptr) return;
  for (int32_t i = map->table_size - 1; i >= 0; i--) {
    if (!qor::SlotInUse(map, i)) continue;
    void *value = map->slots[i].data;
    QOR_LOG_ERROR_AS(LOG_DEBUG, "key %s data %08x\n", qor::SlotKey(map, i), static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)));
    qor::ClearSlot(map, i);
    if (fn != nullptr) fn(value, arg);
  }
  qor::FreeSlots(map->slots, map->table_size);
  free(map);
}

int32_t hashmap_size(const hashmap_table *map) { return map != nullptr ? map->size : 0; }
