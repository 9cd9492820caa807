#include "tools/net_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellor::check {
namespace {

using ::testing::ElementsAre;

// Only listening rows count (state 0A in the fourth column), by the uid in
// the eighth; the heading line is no row, whatever it holds.
TEST(NetTablesTest, ListeningUsers) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 0100007F:1F91 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  2000        0 112 1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 113 1\n"
      "   3: short row 0A\n";
  std::set<uid_t> uids;
  AddListeningUsers(table, &uids);
  EXPECT_THAT(uids, ElementsAre(0, 1000));
  std::set<uid_t> none;
  AddListeningUsers("   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 1 1\n", &none);
  EXPECT_TRUE(none.empty());  // a first line is always the heading
}

// A socket-diagnostics socket (protocol 4) bound to the process's id; other
// protocols and other ids are not it.
TEST(NetTablesTest, DiagnosticsSocket) {
  const std::string table =
      "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n"
      "ffff8a0000000000 0   1234       00000000 0        0        0     2        0        100\n"
      "ffff8a0000000001 4   0          00000000 0        0        0     2        0        101\n"
      "ffff8a0000000002 4   4321       00000000 0        0        0     2        0        102\n";
  EXPECT_TRUE(HasDiagnosticsSocket(table, 4321));
  EXPECT_FALSE(HasDiagnosticsSocket(table, 1234));
  EXPECT_FALSE(HasDiagnosticsSocket(table, 432));
  EXPECT_FALSE(HasDiagnosticsSocket("", 4321));
}

}  // namespace
}  // namespace quellor::check
