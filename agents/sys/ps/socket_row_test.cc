/*
 * Checks how socket rows are selected and how their hexadecimal address fields are decoded. The
 * selection test builds a small table from pairs of state and inode and compares the inodes that
 * come back, in order. The decoding tests need no table: one runs whole fields through
 * parseAddrFromProc and TcpAddrText, the other looks at raw byte order.
 */
#include "agents/sys/ps/socket_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Inodes;
using testing::ProcFixture;
using testing::TableOf;

TEST(SelectSocketsTest, MatchesEveryCriterionExactly) {
  ProcFixture fx;
  SocketTable t = TableOf(fx, {{"0A", "10"}, {"0a", "11"}, {"0A", "12"}, {"01", "12"}});
  const Criterion listen[] = {{kColumnState, "0A"}};
  // Criteria combine with AND, in whatever order their columns come: two rows carry inode 12, but
  // only the one in state 0A passes.
  const Criterion listen_12[] = {{kColumnInode, "12"}, {kColumnState, "0A"}};
  // Fields are compared as text and not as numbers, so "012" does not find inode 12, just as "0A"
  // leaves out the row in state "0a".
  const Criterion inode_012[] = {{kColumnInode, "012"}};
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), listen)), ElementsAre("10", "12"));
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), listen_12)), ElementsAre("12"));
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), inode_012)), IsEmpty());
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), {})), ElementsAre("10", "11", "12", "12"));
  EXPECT_THAT(SelectSockets({}, listen), IsEmpty());
}

TEST(ParseAddrFromProcTest, Table) {
  struct Case {
    std::string in, want;  // want: TcpAddrText, "" for nothing
  };
  // A port is bounded by its value and not by its number of digits: 0000000050 is 80, while 10000
  // is 65536 and no longer fits 16 bits.
  const Case cases[] = {
      {"0100007F:0050", "127.0.0.1:80"},
      {"0100007F:1F90", "127.0.0.1:8080"},
      {"0100007f:1f90", "127.0.0.1:8080"},
      {"00000000:0050", "0.0.0.0:80"},
      {"0100007F:FFFF", "127.0.0.1:65535"},
      {"0100007F:0", "127.0.0.1:0"},
      {"0100007F:0000000050", "127.0.0.1:80"},
      {"00000000000000000000000001000000:0CEA", "[::1]:3306"},
      {"00000000000000000000000000000000:0016", "[::]:22"},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},
      {"000080FE00000000000000000100000:1538", ""},  // 31 digits
      {"000080FE000000000000000001000000:1538", "[fe80::1]:5432"},
      {"B80D0120000000000000000001000000:01BB", "[2001:db8::1]:443"},
      {"0000000000000000000000000100000A:0050", "[::a00:1]:80"},  // IPv4-compatible: no dotted tail
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F:-1", ""},
      {"0100007F:+50", ""},
      {"0100007F:0x50", ""},
      {"0100007F", ""},
      {"0100007F:0050:1", ""},
      {"00007F:0050", ""},
      {"0100007G:0050", ""},
      {"0100007:0050", ""},
      {":0050", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto addr = parseAddrFromProc(c.in);
    EXPECT_EQ(addr ? TcpAddrText(*addr) : "", c.want) << c.in;
  }
  auto addr = parseAddrFromProc("0100007F:0050");
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip.size(), 4u);
  EXPECT_EQ(addr->port, 80);
  // A mapped address keeps its 16 bytes; only its text is IPv4.
  EXPECT_EQ(parseAddrFromProc("0000000000000000FFFF00000100007F:0050")->ip.size(), 16u);
}

TEST(ParseIPFromProcTest, ByteOrder) {
  auto v4 = parseIPFromProc("0100007F");
  ASSERT_TRUE(v4);
  EXPECT_THAT(v4->bytes(), ElementsAre(127, 0, 0, 1));
  // Bytes turn round only within each 4-byte word, and the words keep their places: 01020304
  // becomes 4, 3, 2, 1, and 05060708 still comes second.
  auto v6 = parseIPFromProc("0102030405060708090A0B0C0D0E0F10");
  ASSERT_TRUE(v6);
  EXPECT_THAT(v6->bytes(), ElementsAre(4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13));
  // The last two have the right length of eight characters, so only the check of the digits can
  // reject them.
  for (const char* bad : {"", "0", "0100007", "0100007F00", "zz00007F", "0100 07F"}) {
    EXPECT_FALSE(parseIPFromProc(bad)) << bad;
  }
  std::uint8_t b[] = {1, 2, 3};
  reverseBytes(b);
  EXPECT_THAT(b, ElementsAre(3, 2, 1));
}

}  // namespace
}  // namespace quellor::ps
