// SPDX-License-Identifier: MIT
// String helpers through the public API: bounded print, duplicate, trim.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qor/str.h"
#include "support/capture.h"

using qortest::CaptureStdout;

TEST(Str, PrintStrNStopsAtTerminatorOrExactlyZero) {
  struct Case {
    const char *s;
    int32_t n;
    const char *out;
  } cases[] = {
      {"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"ab", -1, "ab"},   {"ab", INT32_MIN, "ab"},
      {"ab", 0, ""},        {nullptr, 5, ""}, {nullptr, -1, ""},  {"", 4, ""},
      {"a\nb", 3, "a\nb"},  // bare characters: no tag, no stamp, no line end added
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CaptureStdout([&] { printStrN(c.s, c.n); }), c.out) << (c.s ? c.s : "(null)") << " n=" << c.n;
  }
}

TEST(Str, StrdupCopiesIntoAFreshBufferOrGivesNull) {
  EXPECT_EQ(QorStrdup(nullptr), nullptr);
  EXPECT_EQ(QorStrdup(""), nullptr);
  const char src[] = "abc";
  char *copy = QorStrdup(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_STREQ(copy, "abc");
  copy[0] = 'X';  // writable and independent of the source
  EXPECT_STREQ(src, "abc");
  free(copy);
  // Nothing is ever printed, also on the null paths.
  EXPECT_EQ(CaptureStdout([] { free(QorStrdup(nullptr)); free(QorStrdup("x")); }), "");
}

TEST(Str, StrimTrimsInPlaceAndReturnsTheFirstNonBlank) {
  struct Case {
    const char *in;
    size_t offset;        // where the result points
    const char *result;   // string at the result
    const char *buffer;   // string at the start of the buffer afterwards
  } cases[] = {
      {"  ab c \t\n", 2, "ab c", "  ab c"},
      {"", 0, "", ""},
      {"   ", 3, "", "   "},  // white space only: untouched, result at the terminator
      {"ab", 0, "ab", "ab"},
      {"\t\v\f\r\n x", 6, "x", "\t\v\f\r\n x"},
      {"x\v\f", 0, "x", "x"},
      // Bytes of 128 and above are classified as unsigned, not as negatives.
      {"\xa0\xff" "a\x85", 0, "\xa0\xff" "a\x85", "\xa0\xff" "a\x85"},
  };
  for (const Case &c : cases) {
    char buf[32];
    memset(buf, 'Z', sizeof(buf));
    strcpy(buf, c.in);
    char *r = strim(buf);
    EXPECT_EQ(r, buf + c.offset) << '"' << c.in << '"';
    EXPECT_STREQ(r, c.result);
    EXPECT_STREQ(buf, c.buffer);
    // Past the original terminator nothing was touched.
    EXPECT_EQ(buf[strlen(c.in) + 1], 'Z');
  }
}

TEST(Str, StrimLeavesBytesAfterTheNewTerminator) {
  char buf[] = "ab  \t";
  strim(buf);
  EXPECT_EQ(std::string(buf, sizeof(buf) - 1), std::string("ab\0 \t", 5));
}
