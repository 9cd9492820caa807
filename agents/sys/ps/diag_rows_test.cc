#include "agents/sys/ps/diag_rows.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "agents/sys/ps/listen_index.h"
#include "agents/sys/sock_diag_testing.h"

namespace quellor::ps {
namespace {

// Rows made from the socket diagnostics read as the kernel's text rows do.
TEST(AppendListenerRowTest, SameTextsAsTheTables) {
  struct Case {
    int family;
    const char* addr;
    std::uint16_t port;
    std::uint32_t inode;
    std::string local, text;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", 8080, 24578, "0100007F:1F90", "127.0.0.1:8080"},
      {AF_INET, "0.0.0.0", 80, 1, "00000000:0050", "0.0.0.0:80"},
      {AF_INET6, "::1", 3306, 4294967295u, "00000000000000000000000001000000:0CEA", "[::1]:3306"},
      {AF_INET6, "::", 22, 7, "00000000000000000000000000000000:0016", "[::]:22"},
      {AF_INET6, "::ffff:127.0.0.1", 80, 8, "0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},
      {AF_INET6, "fe80::1", 5432, 9, "000080FE000000000000000001000000:1538", "[fe80::1]:5432"},
      {AF_INET6, "2001:db8::1", 65535, 10, "B80D0120000000000000000001000000:FFFF", "[2001:db8::1]:65535"},
  };
  SocketTable t;
  for (const Case& c : cases) {
    sys::DiagListener l{.family = c.family, .port = c.port, .uid = 65534, .inode = c.inode};
    ::inet_pton(c.family, c.addr, l.addr.data());
    AppendListenerRow(l, &t);
  }
  ASSERT_EQ(t.size(), std::size(cases));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const SocketRow& row = t.rows()[i];
    const Case& c = cases[i];
    EXPECT_EQ(row.Field(kColumnLocalAddress), c.local);
    EXPECT_EQ(row.Field(kColumnState), kStateListen);
    EXPECT_EQ(row.Field(kColumnInode), std::to_string(c.inode));
    EXPECT_EQ(row.Field(7), "65534");  // uid
    auto addr = parseAddrFromProc(row.Field(kColumnLocalAddress));
    ASSERT_TRUE(addr) << c.local;
    EXPECT_EQ(TcpAddrText(*addr), c.text);
    EXPECT_EQ(TcpAddrText(*row.local()), c.text);
  }
  // The whole row, as a log line would show it.
  EXPECT_THAT(t.rows()[0].Fields(),
              ::testing::ElementsAre("0:", "0100007F:1F90", "00000000:0000", "0A", "00000000:00000000", "00:00000000",
                                     "00000000", "65534", "0", "24578"));
  EXPECT_THAT(t.rows()[2].Fields(),
              ::testing::ElementsAre("2:", "00000000000000000000000001000000:0CEA",
                                     "00000000000000000000000000000000:0000", "0A", "00000000:00000000",
                                     "00:00000000", "00000000", "65534", "0", "4294967295"));
}

}  // namespace
}  // namespace quellor::ps

namespace quellor::ps {
namespace {

using sys::testing::Bytes;
using sys::testing::FakeKernel;

// A reply of these listeners (127.0.0.1, port 1024 + n, inode 100 + n), one
// datagram per list, then the end in a datagram of its own, as the kernel
// sends it.
FakeKernel::Reply Datagrams(std::vector<std::vector<int>> datagrams) {
  return [=](std::uint32_t seq) {
    std::vector<Bytes> out;
    for (const std::vector<int>& d : datagrams) {
      Bytes b;
      for (int n : d) {
        Bytes m = sys::testing::Msg(SOCK_DIAG_BY_FAMILY, seq,
                                    sys::testing::Socket(AF_INET, "127.0.0.1", static_cast<std::uint16_t>(1024 + n),
                                                         static_cast<std::uint32_t>(100 + n)));
        b.insert(b.end(), m.begin(), m.end());
      }
      out.push_back(b);
    }
    out.push_back(sys::testing::Msg(NLMSG_DONE, seq, sys::testing::Int(0)));
    return out;
  };
}

// Listeners 0 to 9 stay throughout; the first dump's second datagram lost
// listener 5, which it should have begun with.
TEST(ReadListeningSocketsTest, AListenerPassedOverBetweenDatagramsIsFoundAgain) {
  struct Case {
    const char* name;
    std::vector<FakeKernel::Reply> ipv4;
    std::size_t sockets;
  };
  const auto skipping = Datagrams({{0, 1, 2, 3, 4}, {6, 7, 8, 9}});
  const Case cases[] = {
      {"one datagram is dumped once", {Datagrams({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}})}, 10},
      // The second dump's messages are longer: its first datagram ends
      // after listener 2, and its second shows 4 before 6.
      {"the next dump packs its datagrams otherwise", {skipping, Datagrams({{0, 1, 2}, {3, 4, 5, 6, 7, 8, 9}})}, 10},
      // Every dump stops at the same place: at the bound the union of what
      // they showed stands.
      {"the bound", {skipping, skipping, skipping, skipping}, 9},
  };
  for (const Case& c : cases) {
    // The first dump of each family, then the further ones of IPv4.
    std::vector<FakeKernel::Reply> script = {c.ipv4[0], Datagrams({})};  // IPv6: none
    script.insert(script.end(), c.ipv4.begin() + 1, c.ipv4.end());
    FakeKernel kernel(script);
    sys::SockDiag diag(kernel.TakeEnd());
    SocketTable t;
    ASSERT_FALSE(ReadListeningSockets(diag, &t)) << c.name;
    ListenIndex index(t);
    EXPECT_EQ(index.size(), c.sockets) << c.name;
    EXPECT_EQ(index.Match(std::uint64_t{105}).sockets, c.sockets == 10 ? 1u : 0u) << c.name;
    const auto& requests = kernel.Finish();
    ASSERT_EQ(requests.size(), script.size()) << c.name;
    EXPECT_EQ(requests[1].second.sdiag_family, AF_INET6) << c.name;
    EXPECT_EQ(requests[1].second.idiag_ext, 0) << c.name;
    // Each further dump of a family asks for other attributes.
    std::uint8_t ext = requests[0].second.idiag_ext;
    for (std::size_t i = 2; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].second.sdiag_family, AF_INET) << c.name;
      EXPECT_NE(requests[i].second.idiag_ext, ext) << c.name;
      ext = requests[i].second.idiag_ext;
    }
  }
}

}  // namespace
}  // namespace quellor::ps
