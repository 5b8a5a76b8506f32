// The diagnostic line printer: layout, masks, null tag and the 4094 cut.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "support/capture.h"

using qortest::CaptureStdout;
using qortest::MaskTime;

namespace {

int EmitFromLine40() {
#line 40
  return QOR_LOG_ERROR("hello %d\n", 7);
}

// A function whose name is exactly 15 characters.
int fifteen_chars15() { return QOR_LOG_ERROR("x\n"); }
int a_function_name_longer_than_15() { return QOR_LOG_ERROR("y\n"); }

}  // namespace

TEST(Log, ErrorLineLayoutIsExact) {
  int rc = 0;
  std::string out = CaptureStdout([&] { rc = EmitFromLine40(); });
  EXPECT_EQ(MaskTime(out), "[QOR][time:S:MMM]\033[0;31m[ERROR][ EmitFromLine40][0040]hello 7\n\033[0m");
  EXPECT_EQ(rc, static_cast<int>(out.size()));
  // The stamp is seconds and three-digit milliseconds.
  EXPECT_TRUE(out.rfind("[QOR][time:", 0) == 0);
  size_t close = out.find(']', 5);
  std::string stamp = out.substr(11, close - 11);
  ASSERT_NE(stamp.find(':'), std::string::npos);
  EXPECT_EQ(stamp.size() - stamp.find(':') - 1, 3u) << stamp;
}

TEST(Log, FunctionNamePaddingAndNoCut) {
  std::string a = MaskTime(CaptureStdout([] { fifteen_chars15(); }));
  EXPECT_NE(a.find("[ERROR][fifteen_chars15]["), std::string::npos) << a;
  std::string b = MaskTime(CaptureStdout([] { a_function_name_longer_than_15(); }));
  EXPECT_NE(b.find("[ERROR][a_function_name_longer_than_15]["), std::string::npos) << b;
}

TEST(Log, SuppressedLevelsPrintNothingAndReturnZero) {
  int w = -1, n = -1, i = -1;
  std::string out = CaptureStdout([&] {
    w = QOR_LOG_WARN("w\n");
    n = QOR_LOG_NOTICE("n\n");
    i = QOR_LOG_INFO("i\n");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(w, 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(i, 0);
  // Only bit 31 is tested.
  EXPECT_EQ(CaptureStdout([] { qor::Log(0x7FFFFFFFu, "QOR", "z"); }), "");
  EXPECT_NE(CaptureStdout([] { qor::Log(0x80000001u, "QOR", "z"); }), "");
}

TEST(Log, NullTagPrintsTheBareText) {
  int rc = 0;
  std::string out = CaptureStdout([&] { rc = QOR_LOG_RAW("a%cb", 'X'); });
  EXPECT_EQ(out, "aXb");
  EXPECT_EQ(rc, 3);
}

TEST(Log, EmptyTextLineHoldsOnlyThePrefix) {
  std::string out = MaskTime(CaptureStdout([] { QOR_LOG_ERROR("\n"); }));
  EXPECT_EQ(out.find("[QOR][time:S:MMM]\033[0;31m[ERROR]["), 0u);
  EXPECT_EQ(out.substr(out.size() - 6), "]\n\033[0m");
}

TEST(Log, LongMessagesAreCutAt4094Characters) {
  std::string big(5000, 'q');
  std::string raw = CaptureStdout([&] { qor::Log(0x80000000u, nullptr, "%s", big.c_str()); });
  EXPECT_EQ(raw, std::string(4094, 'q'));
  // With a tag the message part is cut, so the colour reset is lost.
  std::string tagged = CaptureStdout([&] { QOR_LOG_ERROR("%s\n", big.c_str()); });
  std::string tail = tagged.substr(tagged.find("\033[0;31m"));
  EXPECT_EQ(tail.size(), 4094u);
  EXPECT_EQ(tagged.find("\033[0m"), std::string::npos);
}
