// SPDX-License-Identifier: MIT
// bench/hashmap_memory.cpp - heap bytes per entry of the hash map beside
// std::unordered_map<std::string, void *>, for scripts/footprint.sh (built
// for armhf and run under qemu-arm, and natively).
//
// Both sides are counted the same way: the heap in use, as malloc reports
// it (mallinfo2: bytes of the chunks in use, headers included, plus mmapped
// blocks), after filling a new map minus before, divided by the entries.
// The keys exist before the first reading, so only the maps' own copies
// count.  65,536 entries of 8, 16 and 64 characters, twice:
//  - "half": keys picked so that each has a home slot of its own in 131,072
//    slots, which puts the map at half load, its fullest (the figure the
//    layout gives: two slots per entry, and the heap copies of long keys);
//  - "grown": keys as they come; a probe path of 8 slots fills up long
//    before half load, so the table has grown to several slots per entry.
// The peer holds the same keys each time.
//
// Prints one JSON object per measurement on its own line.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/hashmap.h"

namespace {

constexpr size_t kEntries = 65536;
constexpr uint32_t kHalfLoadSlots = 2 * kEntries;

// The map's hash of a key: CRC-32 (reflected 0xEDB88320, register from 0,
// no final inversion) and the mixing steps, as its header documents them.
uint32_t KeyHash(const std::string &key) {
  uint32_t h = 0;
  for (unsigned char c : key) {
    h ^= c;
    for (int k = 0; k < 8; k++) h = (h & 1u) != 0 ? (h >> 1) ^ 0xEDB88320u : h >> 1;
  }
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

size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Distinct keys of exactly `len` characters; with `ownHome`, only keys
// whose home slots in kHalfLoadSlots slots differ.
std::vector<std::string> MakeKeys(size_t len, bool ownHome) {
  std::mt19937 rng(static_cast<unsigned>(len));
  std::vector<std::string> keys;
  keys.reserve(kEntries);
  std::vector<bool> homeTaken(kHalfLoadSlots, false);
  const char digits[] = "0123456789abcdef";
  for (size_t i = 0; keys.size() < kEntries; i++) {
    std::string k(len, 'x');
    size_t n = i;
    for (size_t p = 0; p < len; p++) {
      if (p < 6) {
        k[len - 1 - p] = digits[n % 16];  // the index makes the key distinct
        n /= 16;
      } else {
        k[len - 1 - p] = digits[rng() % 16];
      }
    }
    if (ownHome) {
      const uint32_t home = KeyHash(k) % kHalfLoadSlots;
      if (homeTaken[home]) continue;
      homeTaken[home] = true;
    }
    keys.push_back(k);
  }
  return keys;
}

}  // namespace

int main() {
  for (bool half : {true, false}) {
  for (size_t len : {8u, 16u, 64u}) {
    const std::vector<std::string> keys = MakeKeys(len, half);
    size_t before = HeapInUse();
    hashmap_table *ours = hashmap_create();
    for (size_t i = 0; i < keys.size(); i++) hashmap_put(ours, keys[i].c_str(), &ours);
    const size_t oursBytes = HeapInUse() - before;
    const int32_t oursSize = hashmap_size(ours);
    hashmap_remove_all(ours);
    hashmap_destroy(ours, nullptr, nullptr);

    before = HeapInUse();
    size_t peerBytes = 0, peerSize = 0;
    {
      std::unordered_map<std::string, void *> peer;
      for (const std::string &k : keys) peer.emplace(k, nullptr);
      peerBytes = HeapInUse() - before;
      peerSize = peer.size();
    }
    printf("{\"name\": \"hashmap_memory/%s/%zu\", \"entries\": %zu, \"qor_bytes_per_entry\": %.1f, "
           "\"peer_bytes_per_entry\": %.1f, \"qor_entries\": %d, \"peer_entries\": %zu, \"pointer_bits\": %zu}\n",
           half ? "half" : "grown", len, keys.size(), static_cast<double>(oursBytes) / static_cast<double>(kEntries),
           static_cast<double>(peerBytes) / static_cast<double>(kEntries), oursSize, peerSize,
           sizeof(void *) * 8);
  }
  }
  return 0;
}
