/*
 * Exercises how descriptor link targets are recognised, ordered and handed out. The socket matcher
 * runs on a fixed table, then against std::regex built from kSocketLinkPattern on random strings.
 * The listing runs on a fixture tree in place of /proc, with log lines captured where silence or a
 * warning is part of the contract, and last on the test's own process. Random generators have
 * fixed seeds, so a failure repeats.
 */
#include "agents/sys/ps/open_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>

#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ProcFixture;

TEST(SocketLinkInodeTest, Table) {
  struct Case {
    std::string target;
    std::optional<std::string> inode;
  };
  const Case cases[] = {
      {"socket:[24578]", "24578"},
      {"socket:[0024578]", "0024578"},
      {"socket:[77]x", "77"},
      {"socket:[1]]", "1"},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"socket:[12", std::nullopt},
      {"socket:[-1]", std::nullopt},
      {"socket:[ 1]", std::nullopt},
      {"xsocket:[1]", std::nullopt},
      {"[socket:[1]]", std::nullopt},
      {"Socket:[1]", std::nullopt},
      {"socket:", std::nullopt},
      {"pipe:[1234]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SocketLinkInode(c.target);
    // The match is a view into c.target; it is copied to a string so that both sides have the same
    // optional type and compare by content.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.inode) << c.target;
  }
}

// The hand-written matcher accepts exactly what the pattern accepts and
// captures the same digits.
TEST(SocketLinkInodeTest, AgreesWithThePattern) {
  const std::regex pattern(std::string(kSocketLinkPattern), std::regex::ECMAScript);
  const std::string alphabet = "socket:[]0123456789x";
  std::mt19937 rng(11);
  for (int n = 0; n < 50000; ++n) {
    // Most candidates start with the prefix, so that the tail gets exercised.
    std::string s = rng() % 4 != 0 ? "socket:[" : "";
    // The tail has 0 to 7 characters. Without the prefix a candidate is therefore shorter than
    // "socket:[" itself and must be refused; matches come from the prefixed ones.
    for (std::size_t len = rng() % 8; len > 0; --len) s.push_back(alphabet[rng() % alphabet.size()]);
    std::smatch m;
    // A search, not a full match, since text may follow the closing bracket; the pattern's ^ still
    // ties it to the start.
    bool want = std::regex_search(s, m, pattern);
    auto got = SocketLinkInode(s);
    ASSERT_EQ(got.has_value(), want) << s;
    if (want) {
      EXPECT_EQ(*got, m[1].str()) << s;
    }
  }
}

TEST(GetOpenFilesTest, TargetsInByteOrderOfDescriptorNames) {
  ProcFixture fx;
  fx.Process(42, "ns-host",
             {{"0", "/dev/null"}, {"1", "pipe:[1234]"}, {"2", "socket:[24578]"}, {"10", "socket:[99]"}});
  std::string long_target(300, 'p');
  // The link dangles, which does not matter: only its text is read, never what it points to.
  fx.Symlink("42/fd/3", long_target);
  fx.WriteFile("42/fd/4", "not a link");  // unreadable as a link: skipped
  LogCapture cap;
  EXPECT_THAT(getOpenFiles(fx.View(), 42),
              ElementsAre("/dev/null", "pipe:[1234]", "socket:[99]", "socket:[24578]", long_target));
  // Descriptor 4 failed to read as a link, and that must leave no log line.
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

// Targets come back byte for byte, whatever form they take; descriptors of
// every width come in byte order of their names.
TEST(GetOpenFilesTest, ManyDescriptorsAndOddTargets) {
  ProcFixture fx;
  // These sit on both sides of the compact form in ForEachOpenFile. 4294967295 is the largest
  // inode kept as a number; 4294967296 is one too large, 007 would lose its zeros and 99999999999
  // has eleven digits, so these are kept as text.
  const std::vector<std::string> odd = {
      "socket:[0]",          "socket:[4294967295]", "socket:[4294967296]", "socket:[007]", "socket:[12]x",
      "socket:[]",           "socket:[1",           "pipe:[99]",           "/tmp/x y",     std::string(4095, 'z'),
      "socket:[99999999999]"};
  std::map<std::string, std::string> fds;
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < 400; ++i) {
    // After the odd targets come numbers below 1000, then numbers of up to ten digits, so that
    // names of many widths mix. A number drawn twice replaces the earlier target in the map, from
    // which both the tree and the expectation are built.
    std::uint32_t fd = i < odd.size() ? static_cast<std::uint32_t>(i) : rng() % (i < 200 ? 1000 : 2147483647u);
    fds[std::to_string(fd)] = i < odd.size() ? odd[i] : "socket:[" + std::to_string(rng()) + "]";
  }
  fx.Process(42, "ns-host", fds);
  std::vector<std::string> want;
  for (const auto& [name, target] : fds) want.push_back(target);  // a std::map: byte order of the names
  EXPECT_EQ(getOpenFiles(fx.View(), 42), want);
}

// Names that are no descriptor numbers (only a tree that imitates /proc has
// them) are passed over.
TEST(GetOpenFilesTest, NamesThatAreNoNumbersArePassedOver) {
  ProcFixture fx;
  // "01" has a leading zero, "x" is no digit and 2147483648 is 2^31, one above the highest number
  // accepted. Of the two left, "10" sorts before "2", hence b before a.
  fx.Process(42, "ns-host", {{"2", "a"}, {"10", "b"}, {"01", "c"}, {"x", "d"}, {"2147483648", "e"}});
  EXPECT_THAT(getOpenFiles(fx.View(), 42), ElementsAre("b", "a"));
}

TEST(GetOpenFilesTest, MissingProcessWarns) {
  ProcFixture fx;
  LogCapture cap;
  EXPECT_THAT(getOpenFiles(fx.View(), 4242), IsEmpty());
  const std::string dir = fx.path() + "/4242/fd/";
  // The doubled space is the one that ends "Error opening " plus the one the logger puts between
  // values.
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[WARN] Error opening  " + dir + " : open " + dir + ": No such file or directory"));
}

TEST(GetOpenFilesTest, RealProcessSeesItsOwnDescriptors) {
  ProcView view;
  auto targets = getOpenFiles(view, static_cast<ns_pid>(::getpid()));
  // The walk holds the descriptor directory open itself, so at least that one is there to be
  // listed.
  EXPECT_FALSE(targets.empty());
}

}  // namespace
}  // namespace quellor::ps
