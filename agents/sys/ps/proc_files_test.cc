/*
 * Checks the bounded readers against small blocks and files whose sizes sit on, just below and
 * just above the bound. The finder is tested alone first, with its input split at many places,
 * then through ReadEnvironEntry on real files in a temporary directory, where cut and the number
 * of bytes read matter too. ReadWholeLines is tested through its path overload.
 */
#include "agents/sys/ps/proc_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/os/temp_dir_testing.h"

namespace quellor::ps {
namespace {

using namespace std::string_literals;

// The first HOSTNAME entry, found the same whatever pieces the block comes in.
TEST(EnvironEntryFinderTest, FirstEntryInPiecesOfAnySize) {
  struct Case {
    std::string block;
    std::optional<std::string> want;
  };
  // The s suffix keeps the NUL bytes inside the literals; as plain C strings they would end at the
  // first one.
  const Case cases[] = {
      {"A=1\0HOSTNAME=abc\0B=2\0"s, "abc"},
      {"HOSTNAME=\0"s, ""},
      {"HOSTNAME=a\0HOSTNAME=b\0"s, "a"},
      {"A=1\0HOSTNAME=abc"s, "abc"},  // the block's end ends the last entry
      {"\0\0HOSTNAME=z"s, "z"},
      {"HOSTNAME=x=y\0"s, "x=y"},
      {"HOSTNAME\0=abc\0"s, std::nullopt},
      {"HOSTNAM\0E=abc\0"s, std::nullopt},
      {"XHOSTNAME=abc\0"s, std::nullopt},
      {"hostname=abc\0"s, std::nullopt},
      {"HOSTNAME"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const Case& c : cases) {
    // Sizes run from single bytes to one more than the block, so the key, the value and the NULs
    // are split at different places and also arrive whole. An empty block never reaches Feed, and
    // Value must still answer.
    for (std::size_t piece = 1; piece <= c.block.size() + 1; ++piece) {
      EnvironEntryFinder finder("HOSTNAME=");
      for (std::size_t at = 0; at < c.block.size(); at += piece) {
        if (finder.Feed(std::string_view(c.block).substr(at, piece))) break;
      }
      std::optional<std::string_view> got = finder.Value();
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.block << " in pieces of " << piece;
    }
  }
  // Done once the entry has ended: nothing after it is needed.
  EnvironEntryFinder finder("HOSTNAME=");
  EXPECT_FALSE(finder.Feed("A=1\0HOSTNAME=ab"s));
  EXPECT_TRUE(finder.Feed("c\0B=2"s));
  // The value was joined from "ab" and "c"; "B=2", in the same piece as its end, is left out.
  EXPECT_EQ(finder.Value(), "abc");
}

TEST(ReadEnvironEntryTest, StopsAtTheEntryOrTheBound) {
  os::testing::TempDir dir;
  constexpr std::size_t kBound = 100;
  struct Case {
    const char* what;
    std::string block;
    std::optional<std::string> value;
    bool cut;
  };
  // "HOSTNAME=abc" is 12 bytes, so 87 fillers and a NUL bring the block to exactly 100, the bound.
  // With 88 it is 101: the finder would see "ab", and the result must be no value and cut rather
  // than a shortened one.
  const Case cases[] = {
      {"within the bound", "A=1\0HOSTNAME=abc\0"s, "abc", false},
      {"none", "A=1\0B=2\0"s, std::nullopt, false},
      {"ends at the bound", std::string(87, 'x') + "\0HOSTNAME=abc"s, "abc", false},
      {"ends one past the bound", std::string(88, 'x') + "\0HOSTNAME=abc"s, std::nullopt, true},
      {"begins past the bound", std::string(kBound, 'x') + "\0HOSTNAME=abc\0"s, std::nullopt, true},
      {"no entry, one byte past the bound", std::string(kBound + 1, 'x'), std::nullopt, true},
  };
  for (const Case& c : cases) {
    dir.WriteFile("environ", c.block);
    Result<EnvironEntry> got = ReadEnvironEntry(dir.Path("environ"), "HOSTNAME=", kBound);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got->value, c.value) << c.what;
    EXPECT_EQ(got->cut, c.cut) << c.what;
    EXPECT_LE(got->bytes_read, kBound + 1) << c.what;
  }

  // An entry early in a huge block: the read stops soon after it.
  dir.WriteFile("environ", "HOSTNAME=abc\0"s + std::string(8 << 20, 'x'));
  Result<EnvironEntry> early = ReadEnvironEntry(dir.Path("environ"), "HOSTNAME=", 1 << 20);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->value, "abc");
  // The bound here is 1 MiB and the block over 8 MiB, so this limit shows that the entry's end
  // stopped the read, not the bound. It leaves room above the 16 KiB asked for at a time.
  EXPECT_LE(early->bytes_read, 64u * 1024);

  Result<EnvironEntry> missing = ReadEnvironEntry(dir.Path("missing"), "HOSTNAME=", kBound);
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("missing") + ": No such file or directory");
}

TEST(ReadWholeLinesTest, CutAfterTheLastWholeLine) {
  os::testing::TempDir dir;
  struct Case {
    std::string content;
    std::size_t bound;
    std::string text;
    bool cut;
  };
  // With "abc\n" and bound 2 there is no line feed in "ab", so nothing is kept. With bound 4,
  // "a\nb\nc" is one byte too long and ends after its second line feed. An empty file with bound 0
  // has nothing past the bound and is not cut.
  const Case cases[] = {
      {"a\nb\nc", 5, "a\nb\nc", false},  // the whole file, its last line as it is
      {"a\nb\nc", 4, "a\nb\n", true},
      {"a\nb\nc", 3, "a\n", true},
      {"abc\n", 2, "", true},
      {"", 0, "", false},
  };
  for (const Case& c : cases) {
    dir.WriteFile("cgroup", c.content);
    Result<WholeLines> got = ReadWholeLines(dir.Path("cgroup"), c.bound);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->text, c.text) << c.content << " / " << c.bound;
    EXPECT_EQ(got->cut, c.cut) << c.content << " / " << c.bound;
  }
  EXPECT_FALSE(ReadWholeLines(dir.Path("missing"), 10).ok());
}

}  // namespace
}  // namespace quellor::ps
