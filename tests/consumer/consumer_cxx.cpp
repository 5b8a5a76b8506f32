// SPDX-License-Identifier: MIT
// The specified calls from C++: both sorts take the caller's word array.
#include <stdint.h>

#include "qor/qor.h"

int main() {
  uint32_t words[4] = {3u, 0x80000000u, 1u, 0xFFFFFFFFu};
  QorQuickySignalSort(4, words);  // as int32_t: INT32_MIN, -1, 1, 3
  const bool isSigned = words[0] == 0x80000000u && words[1] == 0xFFFFFFFFu && words[3] == 3u;
  QorQuickyUnsignalSort(4, words);
  const bool isUnsigned = words[0] == 1u && words[3] == 0xFFFFFFFFu;
  return isSigned && isUnsigned && binary_search(words, 0, 3u, 3) == 1 ? 0 : 1;
}
