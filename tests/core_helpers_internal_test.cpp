// SPDX-License-Identifier: MIT
// The small core helpers other modules lean on: the thread-safe error text,
// whose words are part of printed lines.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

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

}  // namespace
