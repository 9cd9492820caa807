/*
 * Pushes made-up listeners through AppendListenerRow into one table, then checks each row against
 * literal texts. The local address column is also decoded again, so a text that the table parser
 * would read differently fails too. The expected hex holds on a little-endian machine.
 */
#include "agents/sys/ps/diag_rows.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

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
  // The loop pairs rows with cases by index, so a differing count must stop the test here.
  ASSERT_EQ(t.size(), std::size(cases));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const SocketRow& row = t.rows()[i];
    const Case& c = cases[i];
    EXPECT_EQ(row.field(kColumnLocalAddress), c.local);
    EXPECT_EQ(row.field(kColumnState), kStateListen);
    EXPECT_EQ(row.field(kColumnInode), std::to_string(c.inode));
    EXPECT_EQ(row.field(7), "65534");  // uid
    auto addr = parseAddrFromProc(row.field(kColumnLocalAddress));
    ASSERT_TRUE(addr) << c.local;
    EXPECT_EQ(TcpAddrText(*addr), c.text);
  }
}

}  // namespace
}  // namespace quellor::ps
