/*
 * Pins the exact output of the quoting, value, control-escaping and JSON forms, mostly through
 * tables of input and expected text. The same tricky bytes (a surrogate, C1 controls, broken
 * UTF-8, the line separator U+2028) recur in several tables because each escaper has its own
 * rules, so a change to the shared decoding can show up in more than one test. Expected texts in
 * raw string literals hold their backslashes literally; ordinary literals are used where real
 * bytes must come through.
 */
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
  // The entry with a NUL byte passes its length, since a std::string built from a bare literal
  // would stop at that NUL.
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

// The last check takes two bytes, two bytes and one byte for its three characters, so the cut
// comes after byte 5 and abc is left out.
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
  // A success has no message, so it prints as nothing, unlike an absent optional, which has a
  // visible text.
  EXPECT_EQ(ValueText(Error()), "");
  EXPECT_EQ(ValueText(std::optional<int>()), "<nil>");
  EXPECT_EQ(ValueText(-42), "-42");
  // The largest 64-bit unsigned value would come out as -1 if the template sent it through the
  // signed overload.
  EXPECT_EQ(ValueText(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(ValueText(true), "true");
}

TEST(ControlEscapedTest, EscapesControlsAndInvalidUtf8Only) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain \"q\" \\ text", "plain \"q\" \\ text"},  // no quotes added, nothing else escaped
      {"a\nb\tc\r", R"(a\nb\tc\r)"},
      {"\a\b\f\v", R"(\a\b\f\v)"},
      {std::string("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      {"h\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "h\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},  // valid UTF-8 stays
      {"csi \xc2\x9b[2J nel \xc2\x85", R"(csi \u009b[2J nel \u0085)"},                             // C1 controls
      {"raw \x9b[2J \xff\xc3", R"(raw \x9b[2J \xff\xc3)"},                                          // not UTF-8
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},                                                          // a surrogate
  };
  for (const auto& c : cases) {
    std::string got;
    AppendControlEscaped(&got, c.in);
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// DEL is passed through raw here, while the other two escapers write it as \x7f.
TEST(JsonStringTest, Escapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain <a> & b", R"("plain <a> & b")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // nor is an overlong form
  };
  for (const auto& c : cases) {
    std::string got;
    AppendJsonString(&got, c.in);
    EXPECT_EQ(got, c.out);
  }
}

}  // namespace
}  // namespace quellor
