#include "agents/sys/ps/listen_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "agents/sys/ps/diag_rows.h"
#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using testing::ProcFixture;
using testing::getSocketsData;
using testing::TableOf;
using testing::TcpLine;

TEST(ListenIndexTest, FindsRowsByInodeText) {
  ProcFixture fx;
  // Inode columns the kernel never writes ("0300", "x") are texts of their
  // own: only the same text finds them.
  SocketTable t = TableOf(fx, {{"0A", "300"}, {"0A", "20"}, {"0A", "300"}, {"0A", "1"}, {"0A", "0300"}, {"0A", "x"}});
  ListenIndex index(t);
  EXPECT_EQ(index.Find("20").size(), 1u);
  EXPECT_EQ(index.Find("20")[0]->Field(kColumnLocalAddress), "0100007F:1F91");
  EXPECT_EQ(index.Find(std::uint64_t{20})[0], index.Find("20")[0]);
  EXPECT_EQ(index.Find("300").size(), 2u);
  EXPECT_EQ(index.Find("1").size(), 1u);
  ASSERT_EQ(index.Find("0300").size(), 1u);
  EXPECT_EQ(index.Find("0300")[0], &t.rows()[4]);
  EXPECT_EQ(index.Find("x").size(), 1u);
  EXPECT_TRUE(index.Find("2").empty());
  EXPECT_TRUE(index.Find("").empty());
  EXPECT_TRUE(index.Find("00300").empty());
  EXPECT_EQ(index.size(), 6u);
  SocketTable none;
  EXPECT_TRUE(ListenIndex(none).Find("1").empty());
}

// A table read in pieces while sockets come and go can show a socket twice:
// with another slot number and other counters, but the same local and remote
// address, state, uid and inode. Such rows are one socket; rows of one inode
// that differ in any of these stay ambiguous.
TEST(ListenIndexTest, RowsOfOneSocketCountOnce) {
  ProcFixture fx;
  auto line = [](int slot, std::string_view local, std::string_view counters, std::string_view uid,
                 std::string_view inode) {
    return fmt::format("{:4}: {} 00000000:0000 0A {} {} 0 {} 1 0000000000000000 100 0 0 10 0\n", slot, local,
                       counters, uid, inode);
  };
  const std::string idle = "00000000:00000000 00:00000000 00000000";
  fx.Table("tcp", {
                      line(0, "0100007F:1F90", idle, "0", "300"),
                      line(1, "0100007F:1F91", idle, "0", "20"),
                      line(2, "0100007F:1F92", idle, "0", "40"),
                      line(3, "0100007F:1F93", idle, "0", "40"),  // same inode, another address
                      line(4, "0100007F:1F94", idle, "0", "50"),
                      line(7, "0100007F:1F90", "00000000:00000003 02:000000C8 00000002", "0", "300"),  // again
                      line(9, "0100007F:1F94", idle, "1000", "50"),  // same inode, another owner
                      line(12, "0100007F:1F90", idle, "0", "300"),
                  });
  SocketTable t = getSocketsData(fx.Path("tcp"));
  ListenIndex index(t);
  ASSERT_EQ(index.Find("300").size(), 1u);
  EXPECT_EQ(index.Find("300")[0], &t.rows()[0]);  // the first read is kept
  EXPECT_EQ(index.Find("20").size(), 1u);
  EXPECT_EQ(index.Find("40").size(), 2u);
  EXPECT_EQ(index.Find("50").size(), 2u);
  EXPECT_EQ(index.size(), 6u);

  // The same for the rows of a socket-diagnostics dump, which is read in
  // pieces too.
  SocketTable dumped;
  sys::DiagListener l{.family = AF_INET6, .port = 443, .inode = 77};
  AppendListenerRow(l, &dumped);
  AppendListenerRow(l, &dumped);
  EXPECT_EQ(ListenIndex(dumped).Find("77").size(), 1u);
  l.port = 444;
  AppendListenerRow(l, &dumped);
  EXPECT_EQ(ListenIndex(dumped).Find("77").size(), 2u);
}

// A descriptor listens on an address only when its inode names one
// listening socket whose address decodes; both routes decide through Match.
TEST(ListenIndexTest, MatchNamesOneSocketAndItsAddress) {
  ProcFixture fx;
  fx.Table("tcp", {
                      TcpLine(0, "0100007F:1F90", "0A", "10"),
                      TcpLine(1, "00000000000000000000000001000000:0CEA", "0A", "11"),
                      TcpLine(2, "0100007F:1F91", "0A", "12"),
                      TcpLine(3, "0100007F:1F92", "0A", "12"),  // one inode, two sockets
                      TcpLine(4, "0100007G:1F93", "0A", "13"),  // address does not decode
                  });
  SocketTable t = getSocketsData(fx.Path("tcp"));
  ListenIndex index(t);
  struct Case {
    std::string inode;
    std::size_t sockets;
    const SocketRow* row;
    std::string addr;  // TcpAddrText, "" for none
  };
  const Case cases[] = {
      {"10", 1, &t.rows()[0], "127.0.0.1:8080"},
      {"11", 1, &t.rows()[1], "[::1]:3306"},
      {"12", 2, nullptr, ""},
      {"13", 1, &t.rows()[4], ""},
      {"14", 0, nullptr, ""},
      {"010", 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    const ListenMatch m = index.Match(c.inode);
    EXPECT_EQ(m.sockets, c.sockets) << c.inode;
    EXPECT_EQ(m.row, c.row) << c.inode;
    EXPECT_EQ(m.addr ? TcpAddrText(*m.addr) : "", c.addr) << c.inode;
  }
}

}  // namespace
}  // namespace quellor::ps
