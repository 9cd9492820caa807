/*
 * Checks the column count and the byte-budget cut on one- to four-byte characters and on malformed
 * input. Both functions must give a defined answer for bad bytes rather than fail.
 */
#include "core/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quellor {
namespace {

TEST(Utf8, DisplayWidthCountsCharacters) {
  EXPECT_EQ(DisplayWidth(""), 0u);
  EXPECT_EQ(DisplayWidth("-config-file"), 12u);
  // Four columns for the word, two for the spaces, and one each for the euro sign and the emoji.
  EXPECT_EQ(DisplayWidth("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), 8u);  // é, € and an emoji: one each
  EXPECT_EQ(DisplayWidth("\x80\x80"), 0u);                                   // stray continuations take none
  EXPECT_EQ(DisplayWidth("\xff"), 1u);
}

TEST(Utf8, CutAtCharacterNeverSplitsOne) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::size_t want;
  };
  // Kept apart from the letters around them because a hex escape takes in every hex digit that
  // follows: "\xa9b" would be read as a single escape.
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", emoji = "\xf0\x9f\x98\x80";
  // With "a" and the euro sign cut at 3, the search steps back two bytes to the lead byte, whose
  // length 3 reaches past the cut, so 1 is kept.
  const std::vector<Case> cases = {
      {"short text whole", "abc", 5, 3},
      {"exact fit", "abc", 3, 3},
      {"ASCII cut anywhere", "abcdef", 4, 4},
      {"nothing kept", "abc", 0, 0},
      {"two-byte character across the cut", "ab" + e_acute, 3, 2},
      {"two-byte character ending at the cut", "a" + e_acute + "b", 3, 3},
      {"three bytes, cut after one", "a" + euro, 2, 1},
      {"three bytes, cut after two", "a" + euro, 3, 1},
      {"four bytes, cut after three", "a" + emoji + "b", 4, 1},
      {"four bytes ending at the cut", "a" + emoji + "b", 5, 5},
      {"a split character at the very start", emoji, 2, 0},
      {"stray continuation bytes cut anywhere", "a\x80\x80\x80", 2, 2},
      {"a lead byte whose character is too short", "a\xc3\x80\x80\x80", 4, 4},
      {"a byte that leads nothing", "a\xff\x80\x80", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutAtCharacter(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace quellor
