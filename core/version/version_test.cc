/*
 * Table-driven checks of the version functions: the lenient parser, the strict split, padding with
 * comparison, and the character test that marks where a leading number ends. Each test calls the
 * functions directly and shares no state with the others. Failure messages carry the input, so a
 * broken row can be told from its neighbours.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace quellor::version {
namespace {

TEST(VersionTest, NewGeneric) {
  struct Case {
    std::string in, want, error_text;  // error_text: the text between the quotes
  };
  const Case cases[] = {
      {"5.4.0-42-generic", "5.4.0", ""},
      {"3.10.0-1160.el7.x86_64", "3.10.0", ""},
      {"4.19.112+", "4.19.112", ""},
      {"5.10", "5.10.0", ""},
      {"6", "6.0.0", ""},
      {"05.04.01", "5.4.1", ""},
      {"2.6.32.1", "2.6.32", ""},
      {"1.2.3.99999", "1.2.3", ""},
      {"9999.0.9999", "9999.0.9999", ""},
      {"00000000000000000000007.1.1", "7.1.1", ""},
      {"10000.1.1", "", "10000.1.1"},
      {"99999999999999999999.1", "", "99999999999999999999.1"},
      {"5..4", "", "5..4"},
      {"5.4.", "", "5.4."},
      {".5", "", ".5"},
      {"5.4.x-rc1", "", "5.4."},  // the message shows the kept text only
      {"Linux 5.4", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Result<Version> v = NewGeneric(c.in);
    // An empty want marks a row that must fail; error_text then holds the text kept before the
    // first foreign character, so "Linux 5.4" expects empty quotes.
    if (c.want.empty()) {
      ASSERT_FALSE(v.ok()) << c.in;
      EXPECT_EQ(v.code(), ErrorCode::kInvalid) << c.in;
      EXPECT_EQ(v.error().message(), "invalid version string '" + c.error_text + "'") << c.in;
    } else {
      ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
      EXPECT_EQ(v->String(), c.want) << c.in;
    }
  }
}

TEST(VersionTest, StrictSplit) {
  Result<Triple> t = ToArr("3.0.0");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Triple{3, 0, 0}));
  for (const char* bad : {"3.0", "3.0.0.0", "3.a.0", "3.-1.0", "3.+1.0", "3..0", "10000.0.0", ""}) {
    EXPECT_EQ(ToArr(bad).error().message(), std::string("invalid version string '") + bad + "'") << bad;
  }
}

TEST(VersionTest, PaddedAndCompare) {
  EXPECT_EQ(Padded(Version("5.4.0")), "0005.0004.0000");
  // Width is a minimum, so 123 keeps its three digits.
  EXPECT_EQ(Padded(Version("5.4.123"), 2), "05.04.123");
  EXPECT_EQ(Padded(Version("5.4.123"), 0), "0005.0004.0123");
  EXPECT_EQ(Padded(Version("5.4.123"), -3), "0005.0004.0123");

  struct Case {
    const char *a, *b;
    int want;
  };
  // As plain text "3.9.0" sorts after "3.10.0"; padding compares 0009 with 0010 instead.
  const Case cases[] = {
      {"3.10.0", "3.0.0", 1}, {"3.9.0", "3.10.0", -1}, {"2.6.32", "3.0.0", -1},
      {"3.0.0", "3.0.0", 0},  {"4.4.0", "4.3.9999", 1}, {"0.0.1", "0.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(Version(c.a), Version(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, and equal stays 0.
    EXPECT_EQ(Compare(Version(c.b), Version(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionTest, NonDigitOrDot) {
  for (char c : std::string("0123456789.")) EXPECT_FALSE(NonDigitOrDot(c)) << c;
  // '/' and ':' sit just outside '0' to '9' in ASCII; the explicit length 8 keeps the final NUL.
  for (char c : std::string("-+ a\n/:\0", 8)) EXPECT_TRUE(NonDigitOrDot(c)) << int(c);
}

}  // namespace
}  // namespace quellor::version
