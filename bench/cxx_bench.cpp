// SPDX-License-Identifier: MIT
// The C++ layer beside the C calls it wraps: what the owners, the key
// copies and the optional results cost over writing the C by hand.  The
// peer is the C API itself, used as careful C code would use it (stack
// buffers, keys that are already C strings); ratios near 1 mean the layer
// is free.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "qor/qor.hpp"

namespace {

constexpr long kOps = 10000;

std::vector<std::string> MakeKeys(long n) {
  std::vector<std::string> keys;
  for (long i = 0; i < n; i++) {
    char buf[32];
    snprintf(buf, sizeof(buf), "dev/%08lx/%ld", static_cast<unsigned long>(i * 2654435761u), i);
    keys.emplace_back(buf);  // 20 characters and more: beyond the small-string buffer
  }
  return keys;
}

// Lookups of 10,000 keys of 20 characters and more: HashMap::Get against
// hashmap_get(map, key.c_str()).  Keys held as std::string go through as
// they are; keys given as std::string_view are copied to add a terminator.
template <bool kView>
void HashMapGetCxxVsC(benchmark::State &state) {
  const std::vector<std::string> keys = MakeKeys(kOps);
  qor::HashMap<void> map = qor::HashMap<void>::Create();
  for (size_t i = 0; i < keys.size(); i++) map.Put(keys[i], reinterpret_cast<void *>(uintptr_t{i + 1}));
  uintptr_t sink = 0;
  qorbench::Compare(
      state, kOps,
      [&] {
        for (const std::string &k : keys) {
          void *v = nullptr;
          if constexpr (kView) {
            map.Get(std::string_view(k), v);
          } else {
            map.Get(k, v);
          }
          sink += reinterpret_cast<uintptr_t>(v);
        }
      },
      [&] {
        for (const std::string &k : keys) {
          void *v = nullptr;
          hashmap_get(map.get(), k.c_str(), &v);
          sink += reinterpret_cast<uintptr_t>(v);
        }
      });
  benchmark::DoNotOptimize(sink);
  map.RemoveAll();
}
void BM_HashMapGetCxxVsC(benchmark::State &state) { HashMapGetCxxVsC<false>(state); }
void BM_HashMapGetViewCxxVsC(benchmark::State &state) { HashMapGetCxxVsC<true>(state); }

// One lookup in a small document: Config::Get (an optional string) against
// qor_config_search_str into a 64-byte stack buffer.
void BM_ConfigGetCxxVsC(benchmark::State &state) {
  char path[] = "/tmp/qor-cxx-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp");
    return;
  }
  std::string text;
  for (int i = 0; i < 20; i++) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
  close(fd);
  qor::Config cfg = qor::Config::Open(path);
  size_t sink = 0;
  constexpr long kLookups = 1000;
  qorbench::Compare(
      state, kLookups,
      [&] {
        for (long i = 0; i < kLookups; i++) {
          auto v = cfg.Get("key17");
          sink += v ? v->size() : 0;
        }
      },
      [&] {
        for (long i = 0; i < kLookups; i++) {
          char value[64] = {};
          if (qor_config_search_str(cfg.get(), "key17", 5, value, sizeof(value)) > 0) sink += strlen(value);
        }
      });
  benchmark::DoNotOptimize(sink);
  cfg.reset();
  unlink(path);
}

// Send and take one message, single-threaded: the owner's calls against the
// C calls on the same queue.
void BM_QueueSendReceiveCxxVsC(benchmark::State &state) {
  qor::MessageQueue q;
  q = qor::MessageQueue::Create("bench");
  uintptr_t sink = 0;
  qorbench::Compare(
      state, kOps,
      [&] {
        for (long i = 1; i <= kOps; i++) {
          qor::MessageQueue::Message m = 0;
          q.Send(static_cast<uintptr_t>(i));
          q.Receive(m, std::chrono::milliseconds(0));
          sink += m;
        }
      },
      [&] {
        for (long i = 1; i <= kOps; i++) {
          uintptr_t m = 0;
          QorMessageQueueSendMsg(q.get(), static_cast<uintptr_t>(i));
          QorMessageQueueReceiveMsg(q.get(), &m, 0);
          sink += m;
        }
      });
  benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_HashMapGetCxxVsC);
BENCHMARK(BM_HashMapGetViewCxxVsC);
BENCHMARK(BM_ConfigGetCxxVsC);
BENCHMARK(BM_QueueSendReceiveCxxVsC);

BENCHMARK_MAIN();
