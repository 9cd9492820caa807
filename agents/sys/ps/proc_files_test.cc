#include "agents/sys/ps/proc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/os/os.h"
#include "core/os/temp_dir_testing.h"

namespace quellor::ps {
namespace {

using namespace std::string_literals;

// The start of a value found (the whole value, for the short ones here).
std::optional<std::string> Head(const std::optional<EnvironValue>& v) {
  return v ? std::optional<std::string>(v->head) : std::nullopt;
}

// The first HOSTNAME entry, found the same whatever pieces the block comes in.
TEST(EnvironEntryFinderTest, FirstEntryInPiecesOfAnySize) {
  struct Case {
    std::string block;
    std::optional<std::string> want;
  };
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
    for (std::size_t piece = 1; piece <= c.block.size() + 1; ++piece) {
      EnvironEntryFinder finder("HOSTNAME=");
      for (std::size_t at = 0; at < c.block.size(); at += piece) {
        if (finder.Feed(std::string_view(c.block).substr(at, piece))) break;
      }
      EXPECT_EQ(Head(finder.Value()), c.want) << c.block << " in pieces of " << piece;
    }
  }
  // Done once the entry has ended: nothing after it is needed.
  EnvironEntryFinder finder("HOSTNAME=");
  EXPECT_FALSE(finder.Feed("A=1\0HOSTNAME=ab"s));
  EXPECT_TRUE(finder.Feed("c\0B=2"s));
  EXPECT_EQ(Head(finder.Value()), "abc");
}

// Of a value of any length, its start, its length and, when short, its core
// without white space are kept: what naming a container and quoting the
// value need, in bounded memory.
TEST(EnvironEntryFinderTest, KeepsWhatNamingNeedsOfAValueOfAnyLength) {
  struct Case {
    const char* what;
    std::string value;
    std::size_t head;                // the bytes of the start kept
    std::optional<std::string> core;  // nothing: longer than kCoreBytes
    std::uint64_t core_length;
  };
  const std::string pad(100000, ' ');
  const std::string id = "abcdef012345";
  const Case cases[] = {
      {"short", id, 12, id, 12},
      {"blanks around it", " \t" + id + "\r\n", 16, id, 12},
      {"megabytes of blanks around it", pad + id + pad, 257, id, 12},
      {"blanks inside the core", pad + "ab  cd" + pad, 257, "ab  cd", 6},
      {"a core of 16", pad + std::string(16, 'x') + pad, 257, std::string(16, 'x'), 16},
      {"a core of 17", pad + std::string(17, 'x'), 257, std::nullopt, 17},
      {"a long value", std::string(300000, 'y'), 257, std::nullopt, 300000},
      {"only blanks", pad, 257, "", 0},
      {"empty", "", 0, "", 0},
  };
  for (const Case& c : cases) {
    const std::string block = "A=1\0HOSTNAME="s + c.value + "\0B=2"s;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, block.size()}) {
      EnvironEntryFinder finder("HOSTNAME=");
      for (std::size_t at = 0; at < block.size(); at += piece) {
        if (finder.Feed(std::string_view(block).substr(at, piece))) break;
      }
      std::optional<EnvironValue> v = finder.Value();
      ASSERT_TRUE(v) << c.what;
      EXPECT_EQ(v->head, c.value.substr(0, c.head)) << c.what << " in pieces of " << piece;
      EXPECT_EQ(v->length, c.value.size()) << c.what;
      EXPECT_EQ(v->core_length, c.core_length) << c.what;
      std::optional<std::string_view> core = v->Core();
      EXPECT_EQ(core ? std::optional<std::string>(*core) : std::nullopt, c.core) << c.what;
      EXPECT_LE(v->core.size(), EnvironValue::kCoreBytes) << c.what;
    }
  }
}

// The file at path, open for reading as a source opens it.
os::UniqueFd Open(const std::string& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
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
    Result<EnvironEntry> got = ReadEnvironEntry(Open(dir.Path("environ")).get(), "environ", "HOSTNAME=", kBound);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(Head(got->value), c.value) << c.what;
    EXPECT_EQ(got->cut, c.cut) << c.what;
    EXPECT_LE(got->bytes_read, kBound + 1) << c.what;
  }

  // An entry early in a huge block: the read stops soon after it.
  dir.WriteFile("environ", "HOSTNAME=abc\0"s + std::string(8 << 20, 'x'));
  Result<EnvironEntry> early = ReadEnvironEntry(Open(dir.Path("environ")).get(), "environ", "HOSTNAME=", 1 << 20);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(Head(early->value), "abc");
  EXPECT_LE(early->bytes_read, 64u * 1024);

  // A failed read names the path it was given.
  Result<EnvironEntry> unreadable = ReadEnvironEntry(Open(dir.path()).get(), "7/environ", "HOSTNAME=", kBound);
  EXPECT_EQ(unreadable.error().message(), "read 7/environ: Is a directory");
}

TEST(ReadWholeLinesTest, CutAfterTheLastWholeLine) {
  os::testing::TempDir dir;
  struct Case {
    std::string content;
    std::size_t bound;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"a\nb\nc", 5, "a\nb\nc", false},  // the whole file, its last line as it is
      {"a\nb\nc", 4, "a\nb\n", true},
      {"a\nb\nc", 3, "a\n", true},
      {"abc\n", 2, "", true},
      {"", 0, "", false},
  };
  for (const Case& c : cases) {
    dir.WriteFile("cgroup", c.content);
    Result<WholeLines> got = ReadWholeLines(Open(dir.Path("cgroup")).get(), "cgroup", c.bound);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->text, c.text) << c.content << " / " << c.bound;
    EXPECT_EQ(got->cut, c.cut) << c.content << " / " << c.bound;
  }
  Result<WholeLines> unreadable = ReadWholeLines(Open(dir.path()).get(), "7/cgroup", 10);
  EXPECT_EQ(unreadable.error().message(), "read 7/cgroup: Is a directory");
}

}  // namespace
}  // namespace quellor::ps
