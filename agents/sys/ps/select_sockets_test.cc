/*
 * Checks that selection compares column texts, not numbers, and that it respects what a row knows.
 * Each test writes a proc table through the fixture, reads it into a SocketTable and compares the
 * inodes of the selected rows, in input order.
 */
#include "agents/sys/ps/select_sockets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/sys/ps/proc_testing.h"
#include "agents/sys/ps/socket_table_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Inodes;
using testing::ProcFixture;
using testing::TableOf;
using testing::TcpLine;

TEST(SelectSocketsTest, MatchesEveryCriterionExactly) {
  ProcFixture fx;
  // Each pair is a state and an inode. The lower-case "0a" denotes the same number as "0A" but is
  // a different text, so the listen criterion skips inode 11.
  SocketTable t = TableOf(fx, {{"0A", "10"}, {"0a", "11"}, {"0A", "12"}, {"01", "12"}});
  const Criterion listen[] = {{kColumnState, "0A"}};
  const Criterion listen_12[] = {{kColumnInode, "12"}, {kColumnState, "0A"}};
  // Equal as a number to 12, yet no row shows the text "012".
  const Criterion inode_012[] = {{kColumnInode, "012"}};
  const Criterion uid_0[] = {{kColumnUid, "0"}, {8, "0"}};
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), listen)), ElementsAre("10", "12"));
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), listen_12)), ElementsAre("12"));
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), inode_012)), IsEmpty());
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), uid_0)), ElementsAre("10", "11", "12", "12"));
  // With no criteria nothing can fail, so all four rows pass.
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), {})), ElementsAre("10", "11", "12", "12"));
  EXPECT_THAT(SelectSockets({}, listen), IsEmpty());
}

// Rows read for their listening part keep the columns they are matched by,
// and no criterion on another column holds for them.
TEST(SelectSocketsTest, ListeningRowsKnowTheirKeptColumns) {
  ProcFixture fx;
  fx.Table("tcp", {TcpLine(0, "0100007F:1F90", "0A", "10"), TcpLine(1, "0100007F:1F91", "0A", "011")});
  SocketTable t;
  testing::ReadSocketTable(fx.Path("tcp"), TableMode::kListeningRows, &t);
  const Criterion by_kept[] = {{kColumnLocalAddress, "0100007F:1F90"}, {kColumnRemoteAddress, "00000000:0000"},
                               {kColumnState, "0A"}, {kColumnUid, "0"}, {kColumnInode, "10"}};
  // Column 8 is not among the numbers a row keeps, so the first row, held without its line, cannot
  // match even though "0" is the usual text there.
  const Criterion by_timeout[] = {{8, "0"}};
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), by_kept)), ElementsAre("10"));
  // The second row keeps its line (its inode is not the kernel's form).
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), by_timeout)), ElementsAre("011"));
}

}  // namespace
}  // namespace quellor::ps
