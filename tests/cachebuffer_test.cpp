// SPDX-License-Identifier: MIT
// Cache buffers: fill policies, the ring's wrap, the pre-fill threshold and
// its arming, flush, refused arguments, a model check of the ring
// arithmetic, destroy racing with users, and a long two-thread stream.
// (Unknown handles: stale_handles_test.)
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qor/cachebuffer.h"
#include "support/build.h"

using qortest::StressDivisor;

namespace {

// Where runs are slow the stream is 16 MiB instead of 256 MiB.
constexpr int kSlow = 16;

// One step of a scripted case.
struct Step {
  enum Kind { kPut, kGet, kThreshold, kFlush, kLen } kind;
  std::string data;  // kPut: bytes offered; kGet: bytes expected
  int arg;           // kGet: count asked; kThreshold: the threshold
  int result;        // expected result (kLen: expected length)
};
Step Put(const std::string &bytes, int taken) { return {Step::kPut, bytes, 0, taken}; }
Step Get(int count, const std::string &expect) {
  return {Step::kGet, expect, count, static_cast<int>(expect.size())};
}
Step Threshold(int t) { return {Step::kThreshold, "", t, 0}; }
Step Flush() { return {Step::kFlush, "", 0, 0}; }
Step Len(int len) { return {Step::kLen, "", 0, len}; }
std::string Bytes(int n, char first = 'a') {
  std::string s;
  for (int i = 0; i < n; i++) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

struct Case {
  const char *name;
  int size;
  unsigned flags;
  std::vector<Step> steps;
};

void RunCase(const Case &c) {
  SCOPED_TRACE(c.name);
  QorCacheBuffer *b = QorCacheBufferCreate(c.size, c.flags);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QorCacheBufferGetSize(b), c.size);
  int i = 0;
  for (const Step &s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.kind) {
      case Step::kPut:
        EXPECT_EQ(QorCacheBufferPutData(b, s.data.data(), static_cast<int>(s.data.size())), s.result);
        break;
      case Step::kGet: {
        std::string dst(static_cast<size_t>(s.arg), '#');
        ASSERT_EQ(QorCacheBufferGetData(b, &dst[0], s.arg), s.result);
        EXPECT_EQ(dst.substr(0, s.data.size()), s.data);
        EXPECT_EQ(dst.substr(s.data.size()), std::string(s.arg - s.data.size(), '\0')) << "rest reads as zeros";
        break;
      }
      case Step::kThreshold:
        EXPECT_EQ(QorCacheBufferSetThresholdSize(b, s.arg), 0);
        break;
      case Step::kFlush:
        EXPECT_EQ(QorCacheBufferFlush(b), 0);
        break;
      case Step::kLen:
        EXPECT_EQ(QorCacheBufferGetLen(b), s.result);
        break;
    }
  }
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}

}  // namespace

TEST(CacheBuffer, CreateRefusesSizeZeroOrLess) {
  for (int size : {0, -1, INT_MIN}) EXPECT_EQ(QorCacheBufferCreate(size, 0), nullptr) << size;
  QorCacheBuffer *b = QorCacheBufferCreate(1, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QorCacheBufferGetSize(b), 1);
  EXPECT_EQ(QorCacheBufferGetLen(b), 0);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}

TEST(CacheBuffer, PoliciesWrapAndThresholds) {
  const unsigned kOver = QOR_CACHE_BUFFER_OVERWRITE;
  const Case cases[] = {
      {"partial put, short gets",
       16, 0,
       {Put("abcdefghij", 10), Get(4, "abcd"), Len(6), Get(100, "efghij"), Len(0), Get(5, "")}},
      {"partial put keeps the first bytes that fit",
       16, 0,
       {Put(Bytes(20), 16), Put("x", 0), Len(16), Get(16, Bytes(16))}},
      {"overwrite with more than the size keeps the last bytes",
       16, kOver,
       {Put(Bytes(20), 20), Len(16), Get(16, Bytes(20).substr(4))}},
      {"overwrite keeps the newest bytes",
       16, kOver,
       {Put("ABCDEFGHIJ", 10), Put("abcdefghij", 10), Len(16), Get(16, "EFGHIJabcdefghij")}},
      {"data across the end of the storage keeps its order",
       16, 0,
       {Put("abcdefghijkl", 12), Get(8, "abcdefgh"), Put("0123456789", 10), Len(14),
        Get(14, "ijkl0123456789"), Len(0)}},
      {"overwrite across the end moves the oldest byte",
       8, kOver,
       {Put("abcdef", 6), Get(4, "abcd"), Put("0123456", 7), Len(8), Get(8, "f0123456")}},
      {"get of the whole ring after a wrap",
       8, 0,
       {Put("abcde", 5), Get(5, "abcde"), Put("01234567", 8), Put("z", 0), Get(9, "01234567")}},
      {"threshold 30 on 100 bytes, re-armed by flush",
       100, 0,
       {Threshold(30), Put(Bytes(20), 20), Get(100, ""), Len(20), Put(Bytes(15, 'A'), 15),
        Get(100, Bytes(20) + Bytes(15, 'A')), Put("12345", 5), Get(100, "12345"),
        Flush(), Put(Bytes(20), 20), Get(100, ""), Put(Bytes(10, 'A'), 10), Get(100, Bytes(20) + Bytes(10, 'A'))}},
      {"a threshold is met exactly; after the first delivery any byte is delivered",
       100, 0,
       {Threshold(10), Put(Bytes(10), 10), Get(3, "abc"), Get(3, "def"), Get(100, "ghij"), Put("k", 1),
        Get(100, "k")}},
      {"a threshold of the size is stored as half of it",
       100, 0,
       {Threshold(100), Put(Bytes(49), 49), Get(100, ""), Put("!", 1), Get(100, Bytes(49) + "!")}},
      {"a threshold just below the size is kept",
       100, 0,
       {Threshold(99), Put(Bytes(98), 98), Get(100, ""), Put("!", 1), Get(100, Bytes(98) + "!")}},
      {"a threshold above the size is stored as half of it",
       10, 0,
       {Threshold(1000), Put("abcd", 4), Get(10, ""), Put("e", 1), Get(10, "abcde")}},
      {"a negative threshold acts as none",
       10, 0,
       {Threshold(-5), Put("a", 1), Get(10, "a"), Flush(), Put("b", 1), Get(10, "b")}},
      {"setting the threshold again re-arms it",
       20, 0,
       {Threshold(5), Put("abcde", 5), Get(2, "ab"), Threshold(5), Get(10, ""), Put("fg", 2), Get(10, "cdefg")}},
      {"flush empties and restarts at the start of the storage",
       8, 0,
       {Put("abcdef", 6), Get(5, "abcde"), Flush(), Len(0), Get(8, ""), Put("01234567", 8), Get(8, "01234567")}},
      {"the closed bit cannot be passed at creation; bits 1-15 mean nothing",
       4, QOR_CACHE_BUFFER_CLOSED | 0xFFFEu | kOver,
       {Put("abcdef", 6), Get(4, "cdef")}},
      {"bits 1-15 alone give partial writes",
       4, 0xFFFEu,
       {Put("abcdef", 4), Get(4, "abcd")}},
  };
  for (const Case &c : cases) RunCase(c);
}

TEST(CacheBuffer, RefusedArgumentsTouchNothing) {
  QorCacheBuffer *b = QorCacheBufferCreate(16, 0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(QorCacheBufferPutData(b, "abc", 3), 3);
  EXPECT_EQ(QorCacheBufferPutData(b, nullptr, 3), 0);
  EXPECT_EQ(QorCacheBufferPutData(b, "xyz", 0), 0);
  EXPECT_EQ(QorCacheBufferPutData(b, "xyz", -1), 0);
  char dst[8];
  memset(dst, '#', sizeof(dst));
  EXPECT_EQ(QorCacheBufferGetData(b, nullptr, 3), 0);
  EXPECT_EQ(QorCacheBufferGetData(b, dst, 0), 0);
  EXPECT_EQ(QorCacheBufferGetData(b, dst, -4), 0);
  EXPECT_EQ(std::string(dst, sizeof(dst)), std::string(sizeof(dst), '#'));
  EXPECT_EQ(QorCacheBufferGetLen(b), 3);
  EXPECT_EQ(QorCacheBufferGetData(b, dst, 8), 3);
  EXPECT_EQ(std::string(dst, 3), "abc");
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}

// Random puts, gets and flushes against a plain queue of bytes, for small
// sizes where every offset and wrap is hit many times.
TEST(CacheBuffer, RingMatchesAModelUnderRandomUse) {
  std::mt19937 rng(12345);
  for (unsigned flags : {0u, QOR_CACHE_BUFFER_OVERWRITE}) {
    for (int size = 1; size <= 9; size++) {
      SCOPED_TRACE("size " + std::to_string(size) + " flags " + std::to_string(flags));
      QorCacheBuffer *b = QorCacheBufferCreate(size, flags);
      ASSERT_NE(b, nullptr);
      std::deque<uint8_t> model;
      uint8_t next = 0;
      for (int op = 0; op < 4000; op++) {
        int r = static_cast<int>(rng() % 100);
        int count = static_cast<int>(rng() % static_cast<unsigned>(2 * size + 2)) + 1;
        if (r < 48) {
          std::vector<uint8_t> src(static_cast<size_t>(count));
          for (auto &x : src) x = next++;
          int expect = count;
          if (flags == 0) {
            expect = std::min(count, size - static_cast<int>(model.size()));
            model.insert(model.end(), src.begin(), src.begin() + expect);
          } else {
            model.insert(model.end(), src.begin(), src.end());
            while (static_cast<int>(model.size()) > size) model.pop_front();
          }
          ASSERT_EQ(QorCacheBufferPutData(b, src.data(), count), expect) << "op " << op;
        } else if (r < 97) {
          std::vector<uint8_t> dst(static_cast<size_t>(count), 0xEE);
          int expect = std::min(count, static_cast<int>(model.size()));
          ASSERT_EQ(QorCacheBufferGetData(b, dst.data(), count), expect) << "op " << op;
          for (int i = 0; i < expect; i++) {
            ASSERT_EQ(dst[i], model.front()) << "op " << op << " byte " << i;
            model.pop_front();
          }
          for (int i = expect; i < count; i++) ASSERT_EQ(dst[i], 0) << "op " << op;
        } else {
          EXPECT_EQ(QorCacheBufferFlush(b), 0);
          model.clear();
        }
        ASSERT_EQ(QorCacheBufferGetLen(b), static_cast<int>(model.size())) << "op " << op;
      }
      EXPECT_EQ(QorCacheBufferDestroy(b), 0);
    }
  }
}

// Users keep putting and getting while the buffer is destroyed.  A call
// that starts after destroy has returned moves no data, whether the buffer
// is still held by another call (closed) or already released.
TEST(CacheBuffer, DestroyRacingWithUsersStopsAllDataMovement) {
  const int rounds = 200 / StressDivisor(kSlow) + 5;
  for (int round = 0; round < rounds; round++) {
    QorCacheBuffer *b = QorCacheBufferCreate(64, round % 2 == 0 ? 0u : QOR_CACHE_BUFFER_OVERWRITE);
    ASSERT_NE(b, nullptr);
    std::atomic<bool> destroyed{false};
    std::atomic<int> started{0}, late_moves{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; t++) {
      users.emplace_back([&, t] {
        started++;
        char buf[48];
        memset(buf, t, sizeof(buf));
        for (int after = 0; after < 50;) {
          bool late = destroyed.load();
          int n = (t % 2 == 0) ? QorCacheBufferPutData(b, buf, 1 + t * 10) : QorCacheBufferGetData(b, buf, 1 + t * 10);
          QorCacheBufferGetLen(b);
          if (late) {
            if (n != 0) late_moves++;
            after++;
          }
        }
      });
    }
    while (started < 4) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    int rc = QorCacheBufferDestroy(b);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    destroyed = true;
    for (auto &t : users) t.join();
    EXPECT_EQ(late_moves.load(), 0);
    EXPECT_EQ(QorCacheBufferSetThresholdSize(b, 1), -22) << "released once everyone let go";
  }
}

// A producer and a consumer stream a long byte sequence through a 4 KiB
// buffer in random chunk sizes (some larger than the buffer); the consumer
// checks every byte's value at its position and a checksum over all.
TEST(CacheBuffer, TwoThreadStreamArrivesIntactAndInOrder) {
  const uint64_t total = (256ull << 20) / static_cast<uint64_t>(StressDivisor(kSlow));
  QorCacheBuffer *b = QorCacheBufferCreate(4096, 0);
  ASSERT_NE(b, nullptr);
  // Byte at position i: a mix of i that catches loss, duplication and
  // reordering at any distance.
  auto byte_at = [](uint64_t i) { return static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 56 ^ (i >> 12)); };
  uint64_t sent_sum = 0, got_sum = 0, mismatches = 0, got = 0;
  // Neither side can block: after a few empty retries it sleeps briefly.  A
  // sched_yield() loop instead hands a whole time slice to any busy process
  // sharing the core at every empty retry, and the stream crawls on a
  // loaded machine.
  int producerIdle = 0, consumerIdle = 0;
  auto idle = [](int moved, int &count) {
    if (moved != 0) {
      count = 0;
    } else if (++count >= 16) {
      usleep(20);
    }
  };
  std::thread producer([&] {
    std::mt19937 rng(1);
    std::vector<uint8_t> chunk(6000);
    uint64_t pos = 0;
    while (pos < total) {
      int want = static_cast<int>(std::min<uint64_t>(rng() % chunk.size() + 1, total - pos));
      for (int i = 0; i < want; i++) chunk[static_cast<size_t>(i)] = byte_at(pos + static_cast<uint64_t>(i));
      int off = 0;
      while (off < want) {
        int n = QorCacheBufferPutData(b, chunk.data() + off, want - off);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, want - off);
        for (int i = 0; i < n; i++) sent_sum = sent_sum * 31 + chunk[static_cast<size_t>(off + i)];
        off += n;
        idle(n, producerIdle);
      }
      pos += static_cast<uint64_t>(want);
    }
  });
  std::thread consumer([&] {
    std::mt19937 rng(2);
    std::vector<uint8_t> chunk(6000);
    while (got < total) {
      int want = static_cast<int>(rng() % chunk.size() + 1);
      int n = QorCacheBufferGetData(b, chunk.data(), want);
      ASSERT_GE(n, 0);
      ASSERT_LE(n, want);
      for (int i = 0; i < n; i++) {
        uint8_t v = chunk[static_cast<size_t>(i)];
        if (v != byte_at(got + static_cast<uint64_t>(i))) mismatches++;
        got_sum = got_sum * 31 + v;
      }
      got += static_cast<uint64_t>(n);
      idle(n, consumerIdle);
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(got_sum, sent_sum);
  EXPECT_EQ(QorCacheBufferGetLen(b), 0);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}

// Many producers and consumers share one small buffer.  Every byte names
// its producer (top two bits) and its place in that producer's stream
// (low six bits, mod 64).  Each byte arrives exactly once: per producer,
// the bytes and the sum of their full stream positions match what was
// sent.  And in order: within one get the bytes of each producer follow on
// one another, and with a single consumer across the whole stream.  Small
// rings and chunks make the record lock contended most of the time.
TEST(CacheBuffer, ManyProducersAndConsumersDeliverEachByteOnceInOrder) {
  struct Shape {
    int producers, consumers, size;
  };
  for (Shape shape : {Shape{4, 1, 256}, Shape{4, 4, 96}}) {
    SCOPED_TRACE(std::to_string(shape.producers) + " producers, " + std::to_string(shape.consumers) + " consumers");
    const uint64_t perProducer = (4ull << 20) / static_cast<uint64_t>(StressDivisor(kSlow));
    QorCacheBuffer *b = QorCacheBufferCreate(shape.size, 0);
    ASSERT_NE(b, nullptr);
    std::atomic<uint64_t> gotCount[4] = {}, gotSum[4] = {};
    std::atomic<uint64_t> received{0}, disorder{0};
    const uint64_t total = perProducer * static_cast<uint64_t>(shape.producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < shape.producers; p++) {
      threads.emplace_back([&, p] {
        std::mt19937 rng(static_cast<unsigned>(p) + 1);
        uint8_t chunk[40];
        uint64_t pos = 0;
        int idle = 0;
        while (pos < perProducer) {
          int want = static_cast<int>(std::min<uint64_t>(rng() % sizeof(chunk) + 1, perProducer - pos));
          for (int i = 0; i < want; i++) chunk[i] = static_cast<uint8_t>(p << 6 | ((pos + static_cast<uint64_t>(i)) & 63));
          int n = QorCacheBufferPutData(b, chunk, want);
          ASSERT_GE(n, 0);
          ASSERT_LE(n, want);
          pos += static_cast<uint64_t>(n);  // the rest is offered again
          if (n == 0 && ++idle % 16 == 0) usleep(20);
        }
      });
    }
    for (int c = 0; c < shape.consumers; c++) {
      threads.emplace_back([&, c] {
        std::mt19937 rng(100u + static_cast<unsigned>(c));
        uint8_t chunk[56];
        // Stream position of the next byte expected from each producer (a
        // lone consumer sees them all; several see increasing positions).
        uint64_t next[4] = {};
        int idle = 0;
        while (received.load(std::memory_order_relaxed) < total) {
          int want = static_cast<int>(rng() % sizeof(chunk) + 1);
          int n = QorCacheBufferGetData(b, chunk, want);
          ASSERT_GE(n, 0);
          ASSERT_LE(n, want);
          int last[4] = {-1, -1, -1, -1};
          for (int i = 0; i < n; i++) {
            int p = chunk[i] >> 6, low = chunk[i] & 63;
            if (p >= shape.producers) {
              disorder++;
              continue;
            }
            if (shape.consumers == 1) {
              if (low != static_cast<int>(next[p] & 63)) disorder++;
              gotSum[p] += next[p]++;
            } else {
              if (last[p] >= 0 && low != ((last[p] + 1) & 63)) disorder++;
              gotSum[p] += static_cast<uint64_t>(low);
            }
            last[p] = low;
            gotCount[p]++;
          }
          for (int i = n; i < want; i++) {
            if (chunk[i] != 0) disorder++;  // not delivered: zero
          }
          received += static_cast<uint64_t>(n);
          if (n == 0 && ++idle % 16 == 0) usleep(20);
        }
      });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(received.load(), total);
    EXPECT_EQ(disorder.load(), 0u);
    for (int p = 0; p < shape.producers; p++) {
      EXPECT_EQ(gotCount[p].load(), perProducer) << "producer " << p;
      // One consumer sums full positions; several sum positions mod 64.
      uint64_t want = 0;
      for (uint64_t i = 0; i < perProducer; i++) want += shape.consumers == 1 ? i : (i & 63);
      EXPECT_EQ(gotSum[p].load(), want) << "producer " << p;
    }
    EXPECT_EQ(QorCacheBufferGetLen(b), 0);
    EXPECT_EQ(QorCacheBufferDestroy(b), 0);
  }
}
