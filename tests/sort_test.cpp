// SPDX-License-Identifier: MIT
// The search and sort helpers: argument orders, unsigned and signed order,
// and large inputs that would make a naive quicksort quadratic or deep.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qor/sort.h"

namespace {

using Words = std::vector<uint32_t>;

// Runs `fn` on a thread with a 64 KiB stack: a sort that recursed as deep as
// its input is long would overflow it on a million elements.
void OnSmallStack(const std::function<void()> &fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t t;
  auto run = [](void *p) -> void * {
    (*static_cast<const std::function<void()> *>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()> *>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A fingerprint of the multiset of words: equal for any permutation, and
// changed by a lost or duplicated word.  Cheaper than a reference sort.
struct Fingerprint {
  uint64_t sum = 0, mixed = 0;
  explicit Fingerprint(const Words &a) {
    for (uint32_t v : a) {
      sum += v;
      uint64_t x = (v + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
      mixed += x ^ (x >> 31);
    }
  }
  bool operator==(const Fingerprint &o) const { return sum == o.sum && mixed == o.mixed; }
};

bool Ascending(const Words &a) {
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] < a[i - 1]) return false;
  }
  return true;
}

}  // namespace

TEST(Search, Table) {
  const uint32_t a[] = {1, 3, 5, 7};
  struct Case {
    uint32_t key;
    int want;
  } cases[] = {{5, 1}, {1, 1}, {7, 1}, {3, 1}, {4, 0}, {0, 0}, {8, 0}, {0xFFFFFFFFu, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(QorUnsignalSearch(c.key, a, 4), c.want) << c.key;
    EXPECT_EQ(binary_search(a, 0, c.key, 3), c.want) << c.key;
  }
}

TEST(Search, BoundsAndArgumentOrder) {
  const uint32_t a[] = {1, 3, 5, 7};
  // binary_search(array, low, key, high): bounds are inclusive.
  EXPECT_EQ(binary_search(a, 1, 3, 1), 1);
  EXPECT_EQ(binary_search(a, 2, 3, 3), 0);  // 3 lies before the range
  EXPECT_EQ(binary_search(a, 0, 7, 2), 0);  // 7 lies after it
  EXPECT_EQ(binary_search(a, 3, 7, 3), 1);
  EXPECT_EQ(binary_search(a, 2, 5, 1), 0);  // low > high: empty
  EXPECT_EQ(binary_search(nullptr, 0, 5, 3), 0);
  // QorUnsignalSearch(key, array, count): the count limits the range, and a
  // count of 0 or less reads nothing at all.
  EXPECT_EQ(QorUnsignalSearch(7, a, 3), 0);
  EXPECT_EQ(QorUnsignalSearch(5, a, 3), 1);
  EXPECT_EQ(QorUnsignalSearch(1, a, 0), 0);
  EXPECT_EQ(QorUnsignalSearch(1, a, -1), 0);
  EXPECT_EQ(QorUnsignalSearch(1, nullptr, 0), 0);
  EXPECT_EQ(QorUnsignalSearch(1, nullptr, -5), 0);
}

TEST(Search, UnsignedOrder) {
  const uint32_t a[] = {1, 2, 0xFFFFFFFFu};
  EXPECT_EQ(QorUnsignalSearch(0xFFFFFFFFu, a, 3), 1);
  EXPECT_EQ(QorUnsignalSearch(0x80000000u, a, 3), 0);
  // Every element of a sorted array is found, every gap is not.
  Words big;
  for (uint32_t i = 0; i < 1000; i++) big.push_back(i * 4294967u + 1);
  for (size_t i = 0; i < big.size(); i++) {
    ASSERT_EQ(QorUnsignalSearch(big[i], big.data(), 1000), 1) << i;
    ASSERT_EQ(QorUnsignalSearch(big[i] + 1, big.data(), 1000), 0) << i;
  }
}

TEST(Sort, SmallTable) {
  struct Case {
    const char *what;
    int count;
    Words in, want;
  } cases[] = {
      {"count 0 changes nothing", 0, {5, 4, 3}, {5, 4, 3}},
      {"count 1 changes nothing", 1, {5, 4, 3}, {5, 4, 3}},
      {"negative count changes nothing", -3, {5, 4, 3}, {5, 4, 3}},
      {"only the first count words", 2, {5, 4, 3}, {4, 5, 3}},
      {"three", 3, {3, 1, 2}, {1, 2, 3}},
      {"duplicates", 4, {2, 1, 2, 1}, {1, 1, 2, 2}},
      {"unsigned: top bit last", 4, {0xFFFFFFFFu, 1, 0x80000000u, 0}, {0, 1, 0x80000000u, 0xFFFFFFFFu}},
      {"descending with an equal run first", 5, {9, 9, 7, 7, 1}, {1, 7, 7, 9, 9}},
  };
  for (Case &c : cases) {
    EXPECT_EQ(QorQuickyUnsignalSort(c.count, c.in.data()), 0) << c.what;
    EXPECT_EQ(c.in, c.want) << c.what;
  }
  EXPECT_EQ(QorQuickyUnsignalSort(5, nullptr), 0);
  EXPECT_EQ(QorQuickySignalSort(5, nullptr), 0);
}

// The signed sort takes the same word array and orders it as int32_t.
TEST(Sort, SignedSortUsesSignedOrder) {
  auto words = [](const std::vector<int32_t> &v) {
    std::vector<uint32_t> w;
    for (int32_t x : v) w.push_back(static_cast<uint32_t>(x));
    return w;
  };
  std::vector<uint32_t> a = words({0, -1, INT32_MAX, INT32_MIN, 5, -5, 1});
  EXPECT_EQ(QorQuickySignalSort(static_cast<int>(a.size()), a.data()), 0);
  EXPECT_EQ(a, words({INT32_MIN, -5, -1, 0, 1, 5, INT32_MAX}));
  std::mt19937 rng(3);
  std::vector<int32_t> big(100000);
  for (auto &v : big) v = static_cast<int32_t>(rng());
  std::vector<int32_t> want = big;
  std::sort(want.begin(), want.end());
  std::vector<uint32_t> got = words(big);
  QorQuickySignalSort(static_cast<int>(got.size()), got.data());
  EXPECT_EQ(got, words(want));
}

TEST(Sort, EverySmallSizeAndValueSpread) {
  // Sizes around the insertion-sort cut and the partition edge cases, with
  // few distinct values (many equal keys) and with many.
  std::mt19937 rng(11);
  for (int n = 0; n <= 200; n++) {
    for (uint32_t spread : {2u, 7u, 0xFFFFFFFFu}) {
      Words a(static_cast<size_t>(n));
      for (auto &v : a) v = spread == 0xFFFFFFFFu ? rng() : rng() % spread;
      Words want = a;
      std::sort(want.begin(), want.end());
      QorQuickyUnsignalSort(n, a.data());
      ASSERT_EQ(a, want) << "n " << n << " spread " << spread;
    }
  }
}

TEST(Sort, MillionWordPatternsOnASmallStack) {
  // Inputs that make a first-element-pivot quicksort quadratic and as deep
  // as the array, and median-of-three troublemakers.  Any of them taking
  // quadratic time would run for hours; a deep recursion would overflow the
  // 64 KiB stack.
  constexpr uint32_t n = 1000000;
  std::mt19937 rng(5);
  struct Pattern {
    const char *what;
    std::function<uint32_t(uint32_t)> gen;
  } patterns[] = {
      {"random", [&](uint32_t) { return static_cast<uint32_t>(rng()); }},
      {"sorted", [](uint32_t i) { return i * 3; }},
      {"all equal", [](uint32_t) { return 42u; }},
      {"reverse sorted", [](uint32_t i) { return n - i; }},
      {"sorted, smallest word last", [](uint32_t i) { return i + 1 == n ? 0u : i + 1; }},
      {"all equal, one smaller last", [](uint32_t i) { return i + 1 == n ? 1u : 42u; }},
      {"organ pipe", [](uint32_t i) { return i < n / 2 ? i : n - i; }},
      {"sawtooth", [](uint32_t i) { return i % 1000; }},
      {"two values", [&](uint32_t) { return static_cast<uint32_t>(rng() & 1u) * 0x80000000u; }},
  };
  for (Pattern &p : patterns) {
    Words a(n);
    for (uint32_t i = 0; i < n; i++) a[i] = p.gen(i);
    const Fingerprint before(a);
    const uint32_t probe = a[n / 3];
    int rc = -1;
    OnSmallStack([&] { rc = QorQuickyUnsignalSort(static_cast<int>(n), a.data()); });
    EXPECT_EQ(rc, 0) << p.what;
    EXPECT_TRUE(Ascending(a)) << p.what;
    EXPECT_TRUE(Fingerprint(a) == before) << p.what;
    EXPECT_EQ(QorUnsignalSearch(probe, a.data(), static_cast<int>(n)), 1) << p.what;
  }
}
