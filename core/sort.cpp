// SPDX-License-Identifier: MIT
// core/sort.cpp - binary search and in-place sort over arrays of 32-bit words.
//
// The sort is an introsort, so that no input can make it quadratic or make
// it recurse deeply (embedded threads have small stacks):
//  - quicksort with the median of three words as pivot, recursing into the
//    smaller part and looping over the larger one: at most log2(n) frames;
//  - heap sort for a range once partitioning has gone 2*log2(n) levels deep
//    without making it small, which caps the work at O(n log n);
//  - insertion sort for ranges of kSmallRange words or fewer.
// Before all that, one pass recognises input that is already ascending (left
// alone) or descending throughout (reversed); on other input that pass stops
// after a couple of words.
#include <stdint.h>
#include <string.h>

#include "qor/sort.h"

namespace {

constexpr int kSmallRange = 16;

template <typename T>
inline void Swap(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

template <typename T>
void InsertionSort(T *a, int n) {
  for (int i = 1; i < n; i++) {
    const T v = a[i];
    if (v < a[0]) {
      memmove(a + 1, a, static_cast<size_t>(i) * sizeof(T));
      a[0] = v;
      continue;
    }
    // a[0] <= v stops the scan: no bound check needed.
    int j = i;
    while (v < a[j - 1]) {
      a[j] = a[j - 1];
      j--;
    }
    a[j] = v;
  }
}

template <typename T>
void SiftDown(T *a, int root, int n) {
  const T v = a[root];
  // root <= (n - 2) / 2 keeps 2 * root + 1 < n without overflow.
  while (n >= 2 && root <= (n - 2) / 2) {
    int child = 2 * root + 1;
    if (child + 1 < n && a[child] < a[child + 1]) child++;
    if (!(v < a[child])) break;
    a[root] = a[child];
    root = child;
  }
  a[root] = v;
}

template <typename T>
void HeapSort(T *a, int n) {
  for (int i = n / 2 - 1; i >= 0; i--) SiftDown(a, i, n);
  for (int end = n - 1; end > 0; end--) {
    Swap(a[0], a[end]);
    SiftDown(a, 0, end);
  }
}

// Moves the median of a[x], a[y], a[z] to a[0].  The other two stay where
// they are, so one word >= the pivot and one <= it remain inside the range:
// they bound the unguarded scans of Partition.
template <typename T>
void MedianToFront(T *a, int x, int y, int z) {
  if (a[x] < a[y]) {
    if (a[y] < a[z]) {
      Swap(a[0], a[y]);
    } else if (a[x] < a[z]) {
      Swap(a[0], a[z]);
    } else {
      Swap(a[0], a[x]);
    }
  } else if (a[x] < a[z]) {
    Swap(a[0], a[x]);
  } else if (a[y] < a[z]) {
    Swap(a[0], a[z]);
  } else {
    Swap(a[0], a[y]);
  }
}

// Hoare partition of a[1..n) around the pivot a[0].  Returns cut, 1 <= cut
// < n, with a[0..cut) <= pivot <= a[cut..n).  Words equal to the pivot stop
// both scans, so all-equal input splits in the middle.
template <typename T>
int Partition(T *a, int n) {
  const T pivot = a[0];
  int first = 1;
  int last = n;
  for (;;) {
    while (a[first] < pivot) first++;
    last--;
    while (pivot < a[last]) last--;
    if (!(first < last)) return first;
    Swap(a[first], a[last]);
    first++;
  }
}

template <typename T>
void IntroSort(T *a, int n, int depth) {
  while (n > kSmallRange) {
    if (depth == 0) {
      HeapSort(a, n);
      return;
    }
    depth--;
    MedianToFront(a, 1, n / 2, n - 1);
    const int cut = Partition(a, n);
    // Recurse into the smaller part, loop over the larger one.
    if (cut < n - cut) {
      IntroSort(a, cut, depth);
      a += cut;
      n -= cut;
    } else {
      IntroSort(a + cut, n - cut, depth);
      n = cut;
    }
  }
  InsertionSort(a, n);
}

// True when a[0..n) was ascending, or descending throughout and is now
// reversed; false (array untouched) otherwise.
template <typename T>
bool AlreadyOrdered(T *a, int n) {
  int i = 1;
  while (i < n && !(a[i] < a[i - 1])) i++;
  if (i == n) return true;
  // Only a run of equal words may precede the descent.
  if (a[0] < a[i - 1]) return false;
  while (i < n && !(a[i - 1] < a[i])) i++;
  if (i < n) return false;
  for (int lo = 0, hi = n - 1; lo < hi; lo++, hi--) Swap(a[lo], a[hi]);
  return true;
}

int FloorLog2(int n) {
  int r = 0;
  while (n > 1) {
    n >>= 1;
    r++;
  }
  return r;
}

template <typename T>
void Sort(T *a, int n) {
  if (a == nullptr || n < 2) return;
  if (AlreadyOrdered(a, n)) return;
  IntroSort(a, n, 2 * FloorLog2(n));
}

}  // namespace

int binary_search(const uint32_t *array, int low, uint32_t key, int high) {
  if (array == nullptr) return 0;
  // 64-bit bounds: lo + hi and mid + 1 cannot overflow.
  int64_t lo = low;
  int64_t hi = high;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const uint32_t v = array[mid];
    if (key > v) {
      lo = mid + 1;
    } else if (key < v) {
      hi = mid - 1;
    } else {
      return 1;
    }
  }
  return 0;
}

int QorUnsignalSearch(uint32_t key, const uint32_t *array, int count) {
  if (count <= 0) return 0;
  return binary_search(array, 0, key, count - 1);
}

int QorQuickyUnsignalSort(int count, uint32_t *array) {
  Sort(array, count);
  return 0;
}

int QorQuickySignalSort(int count, uint32_t *array) {
  // Signed and unsigned variants of one type may alias: the words are
  // compared as int32_t in place.
  Sort(reinterpret_cast<int32_t *>(array), count);
  return 0;
}
