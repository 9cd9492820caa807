/*
 * Pins the text forms and errors of DecodeObjectTexts and NumberText, mostly through tables of
 * input and expected output. Numbers are checked directly first, then values through the decoder,
 * then whole documents and the nesting limit. The tests share no state, so they can run in any
 * order.
 */
#include "config/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace quellor::config {
namespace {

// Several rows sit at the switch to exponent form: 999999 stays plain and 1000000 becomes 1e+06,
// while 0.0001 stays plain and 0.00001 becomes 1e-05.
TEST(JsonText, NumberForms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {2.50, "2.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123456.5, "123456.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    // 0 and -0.0 compare equal as doubles, so this text comparison is what holds the sign of zero;
    // the read-back below cannot.
    EXPECT_EQ(NumberText(c.v), c.text) << c.text;
    // Every text reads back as the same number.
    EXPECT_EQ(std::strtod(NumberText(c.v).c_str(), nullptr), c.v) << c.text;
  }
}

TEST(JsonText, ValueForms) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\n\u00e9")", "a\"b\\c\n\xc3\xa9"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"1", "1"},
      {"1e6", "1e+06"},
      {"1000000", "1e+06"},
      {"-12", "-12"},
      {"-0", "-0"},
      {"[-0,0,-0.5,-0e1,-0E1]", "[-0 0 -0.5 -0 -0]"},
      {R"("-0 \"-0")", "-0 \"-0"},
      {"2.50", "2.5"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"[]", "[]"},
      {R"([1,"a b",true,null,[2,[]]])", "[1 a b true <nil> [2 []]]"},
      {"{}", "map[]"},
      {R"({"b":1,"a":{"y":[1],"x":null},"B":"s"})", "map[B:s a:map[x:<nil> y:[1]] b:1]"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> got;
    // A bare value would be refused as the root, so each one is wrapped under the key k: -0 is
    // read from {"k":-0}.
    Error err = DecodeObjectTexts(std::string(R"({"k":)") + c.json + "}", &got);
    ASSERT_FALSE(err) << c.json << ": " << err.message();
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"k", c.text}})) << c.json;
  }
}

TEST(JsonText, Documents) {
  std::map<std::string, std::string> got;
  ASSERT_FALSE(DecodeObjectTexts(R"( {"a":"1","b":2,"a":"3"} )", &got));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));  // last duplicate wins
  // The map still holds a and b here, so finding it empty afterwards shows that old entries are
  // cleared.
  ASSERT_FALSE(DecodeObjectTexts("null", &got));
  EXPECT_TRUE(got.empty());

  // Each of these is refused with the decoder's error.
  for (const char* bad : {"", "   ", "[1,2]", "\"text\"", "1", "true", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":}",
                          "{'a':1}", "{\"a\":1,}", "{\"a\":\"\xff\"}", "{\"a\":1e400}", "nul"}) {
    Error err = DecodeObjectTexts(bad, &got);
    EXPECT_TRUE(err) << bad;
    // Syntax errors come from the library with a tag that DecoderMessage must have cut off;
    // refusals of a wrong root, such as 1, are worded by DecodeObjectTexts itself.
    EXPECT_EQ(err.message().find("[json.exception"), std::string::npos) << err.message();
  }
  EXPECT_NE(DecodeObjectTexts("[1,2]", &got).message().find("array"), std::string::npos);
}

TEST(JsonText, DeepNestingIsRefusedNotOverflowed) {
  std::map<std::string, std::string> got;
  // One object and 511 arrays make 512 nested containers, which must pass.
  const std::string ok = "{\"k\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_FALSE(DecodeObjectTexts(ok, &got));
  // The first depth is just past the limit; the second shows that the refusal comes before
  // AppendText could recurse that far.
  for (std::size_t depth : {std::size_t(kMaxJsonDepth) + 1, std::size_t(200000)}) {
    const std::string deep = "{\"k\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    // The number is spelled out, so a change to kMaxJsonDepth needs a change here too.
    EXPECT_EQ(DecodeObjectTexts(deep, &got).message(), "JSON nesting deeper than 512 levels");
  }
  // Unbalanced nesting still ends in the decoder's error.
  EXPECT_TRUE(DecodeObjectTexts(std::string(200000, '{'), &got));
}

}  // namespace
}  // namespace quellor::config
