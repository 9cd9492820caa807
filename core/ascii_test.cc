/*
 * Pins down the byte-level rules of the ASCII helpers, mostly at their borders: characters next to
 * each accepted range, bytes from 0x80 up, embedded NULs, empty input and the largest numbers.
 * Inputs are literals or small tables, and the table loops print the failing input with each
 * mismatch.
 */
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellor {
namespace {

TEST(AsciiTest, CharacterClasses) {
  for (char c : std::string(" \t\n\r\v\f")) EXPECT_TRUE(IsAsciiSpace(c)) << int(c);
  // The explicit length keeps the final NUL, which would otherwise end the string.
  for (char c : std::string("a_0\x85\xa0\x00", 6)) EXPECT_FALSE(IsAsciiSpace(c)) << int(c);
  EXPECT_TRUE(IsAllHexDigits("0123456789abcdefABCDEF"));
  EXPECT_TRUE(IsAllHexDigits(""));
  EXPECT_FALSE(IsAllHexDigits("12g4"));
  EXPECT_FALSE(IsAllHexDigits("12 4"));
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(kLowerHexDigits[v]), v);
    EXPECT_EQ(HexDigitValue(kUpperHexDigits[v]), v);
    EXPECT_EQ(kLowerHexDigits[v], AsciiToLower(kUpperHexDigits[v]));
  }
  // These bytes sit just outside the accepted ranges: "/" and ":" around the digits, "@" and "G"
  // around A-F, "`" and "g" around a-f.
  for (char c : std::string("gG/:@`x \xff\x00", 10)) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
  EXPECT_TRUE(IsAsciiAlnum('z'));
  EXPECT_FALSE(IsAsciiAlnum('-'));
  EXPECT_FALSE(IsAsciiAlnum('\xc3'));
}

// Form values (keep nothing) and URI paths of signed requests (keep "/").
TEST(AsciiTest, PercentEncode) {
  EXPECT_EQ(PercentEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(PercentEncode("a b+c/d=e&f"), "a%20b%2Bc%2Fd%3De%26f");
  EXPECT_EQ(PercentEncode("a b/c", "/"), "a%20b/c");
  // Sign and NUL must not matter: each byte gives exactly two digits, leading zero included.
  EXPECT_EQ(PercentEncode(std::string("\x00\x7f\xc3\xa9\xff", 5)), "%00%7F%C3%A9%FF");
  EXPECT_EQ(PercentEncode("%"), "%25");
  EXPECT_EQ(PercentEncode(""), "");
}

// Table rows and control-group lines, container names and host names, HTTP
// header values and the shared config files all trim the same six bytes.
TEST(AsciiTest, Strip) {
  const struct {
    std::string in, both, leading, trailing;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"  0: 0100007F:0CEA 0A \n", "0: 0100007F:0CEA 0A", "0: 0100007F:0CEA 0A \n", "  0: 0100007F:0CEA 0A"},
      {"\tweb-1\r\n", "web-1", "web-1\r\n", "\tweb-1"},
      {"in  side", "in  side", "in  side", "in  side"},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) {
    // The views point into c.in, which the table owns, so they remain valid for the comparison.
    EXPECT_EQ(StripAsciiWhitespace(c.in), c.both) << c.in;
    EXPECT_EQ(StripLeadingAsciiWhitespace(c.in), c.leading) << c.in;
    EXPECT_EQ(StripTrailingAsciiWhitespace(c.in), c.trailing) << c.in;
  }
}

TEST(AsciiTest, Lower) {
  EXPECT_EQ(AsciiStrToLower("ABCdef012-XYZ"), "abcdef012-xyz");
  EXPECT_EQ(AsciiStrToLower("Content-Type"), "content-type");
  EXPECT_EQ(AsciiStrToLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // only A-Z change
  EXPECT_TRUE(EqualsIgnoreCase("Host", "hOST"));
  // Differing lengths settle this before any byte is compared.
  EXPECT_FALSE(EqualsIgnoreCase("Host", "Hosts"));
}

TEST(AsciiTest, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(StrSplit("", ","), V{""});
  EXPECT_EQ(StrSplit("a", ","), V{"a"});
  // The extra parentheses are needed because braces do not shield commas from the macro, which
  // would see too many arguments.
  EXPECT_EQ(StrSplit("a,b,", ","), (V{"a", "b", ""}));
  EXPECT_EQ(StrSplit(",,", ","), (V{"", "", ""}));
  EXPECT_EQ(StrSplit("::1]:80", "]:"), (V{"::1", "80"}));  // a separator of two bytes
  // Splitting has no limit on pieces, so a caller after host and port gets three here.
  EXPECT_EQ(StrSplit("1.2.3.4:5:6", ":"), (V{"1.2.3.4", "5", "6"}));
}

TEST(AsciiTest, Decimal) {
  const struct {
    std::string in;
    bool ok;
    std::uint64_t want;
  } unsigned_cases[] = {
      {"0", true, 0},
      {"12345", true, 12345},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"1 ", false, 0},
      {"0x1", false, 0},
  };
  for (const auto& c : unsigned_cases) {
    // Starts at 7, a value that no row expects, so that a refused input which still wrote to v is
    // noticed.
    std::uint64_t v = 7;
    EXPECT_EQ(ParseDecimal(c.in, &v), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.want : 7) << c.in;
  }

  const struct {
    std::string in;
    bool ok;
    std::int64_t want;
  } signed_cases[] = {
      {"12", true, 12},
      {"+12", true, 12},
      {"-12", true, -12},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {" 1", false, 0},
  };
  // The limit depends on the sign: 9223372036854775808 is accepted with a minus and refused
  // without. Only one sign is taken off, so "--1" fails on the second, and "-" fails because no
  // digit is left.
  for (const auto& c : signed_cases) {
    std::int64_t v = 7;
    EXPECT_EQ(ParseSignedDecimal(c.in, &v), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.want : 7) << c.in;
  }
}

}  // namespace
}  // namespace quellor
