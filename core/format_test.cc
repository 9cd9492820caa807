#include "core/format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quellor {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n", R"("line\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},           // printable UTF-8 unchanged
      {"\xff\xfe", R"("\xff\xfe")"},                   // invalid bytes
      {"\xc0\x80", R"("\xc0\x80")"},                   // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                 // line separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},         // private use, plane 15
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, PrefixCountsCharacters) {
  EXPECT_EQ(QuotePrefix("abcdefghijklmnopqrstuvwxyz", 20), R"("abcdefghijklmnopqrst")");
  EXPECT_EQ(QuotePrefix("short", 20), R"("short")");
  // Two-byte characters count once; a stray byte counts once.
  EXPECT_EQ(QuotePrefix("\xc3\xa9\xc3\xa9\xff" "abc", 3), "\"\xc3\xa9\xc3\xa9\\xff\"");
}

TEST(ValueTextTest, DefaultForms) {
  EXPECT_EQ(ValueText(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(ValueText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ValueText(std::vector<unsigned long>{12, 7}), "[12 7]");
  EXPECT_EQ(ValueText(Error("boom")), "boom");
  EXPECT_EQ(ValueText(Error()), "");
  EXPECT_EQ(ValueText(std::optional<int>()), "<nil>");
  EXPECT_EQ(ValueText(-42), "-42");
  EXPECT_EQ(ValueText(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(ValueText(true), "true");
}

TEST(SystemErrorTest, Layout) {
  EXPECT_EQ(SystemError("stat", "/nope", ENOENT).message(), "stat /nope: No such file or directory");
}

}  // namespace
}  // namespace quellor
