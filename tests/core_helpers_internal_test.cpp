// SPDX-License-Identifier: MIT
// The small core helpers other modules lean on: the thread-safe error text
// (whose words are part of printed lines) and the run-time invariant check.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/dcheck.h"
#include "core/text.h"

namespace {

// Lines print ErrorText where they printed strerror: the words must be the
// same, known numbers and unknown ones alike.
TEST(ErrorText, SameWordsAsStrerror) {
  const int cases[] = {0, EINVAL, ENOENT, EADDRINUSE, EAGAIN, EPERM, ENOTSUP, 4095, -1, 100000};
  for (int err : cases) {
    const std::string want = strerror(err);
    EXPECT_EQ(std::string(qor::ErrorText(err).c_str()), want) << "errno " << err;
  }
}

// Two texts alive at once keep their own words (strerror's one buffer
// would give both the second).
TEST(ErrorText, EachTextOwnsItsWords) {
  qor::ErrorText a(100001);
  qor::ErrorText b(100002);
  EXPECT_STREQ(a.c_str(), "Unknown error 100001");
  EXPECT_STREQ(b.c_str(), "Unknown error 100002");
}

#if QOR_DCHECK_IS_ON
TEST(DcheckDeathTest, FalseConditionAbortsWithItsPlace) {
  EXPECT_DEATH(QOR_DCHECK(1 + 1 == 3), "core_helpers_internal_test\\.cpp:[0-9]+: QOR_DCHECK\\(1 \\+ 1 == 3\\) failed");
}

TEST(Dcheck, TrueConditionGoesOn) {
  int n = 0;
  QOR_DCHECK(++n == 1);
  EXPECT_EQ(n, 1);
}
#else
TEST(Dcheck, CompiledAwayInRelease) {
  int n = 0;
  QOR_DCHECK(++n == 5);  // neither evaluated nor checked
  EXPECT_EQ(n, 0);
}
#endif

}  // namespace
