#include "agents/sys/ps/walk_readings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/sys/ps/listen_index.h"
#include "agents/sys/ps/proc_testing.h"
#include "agents/sys/ps/table_lines.h"

namespace quellor::ps {
namespace {

// A reading written as its pieces: each piece a list of socket numbers
// (a listening row of inode 100 + n each), and the piece that showed the end.
struct Shape {
  std::vector<std::vector<int>> pieces;
  std::uint32_t end_piece;
};

WalkReading Reading(const std::vector<std::vector<int>>& pieces, std::uint32_t end_piece) {
  WalkReading r;
  std::array<std::string_view, SocketRow::kMinFields> fields;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (int n : pieces[p]) {
      const std::string line = testing::TcpLine(n, fmt::format("0100007F:{:04X}", 1024 + n), "0A",
                                                std::to_string(100 + n));
      std::string_view stripped(line);
      stripped.remove_suffix(1);
      SplitFields(stripped, fields);
      r.table.AppendLine(stripped, fields, /*keep_line=*/false);
      r.row_piece.push_back(static_cast<std::uint32_t>(p + 1));
    }
  }
  r.end_piece = end_piece;
  return r;
}

std::vector<WalkReading> Readings(const std::vector<Shape>& shapes) {
  std::vector<WalkReading> out;
  for (const Shape& s : shapes) out.push_back(Reading(s.pieces, s.end_piece));
  return out;
}

// Which readings make a whole: sockets 0 to 9 stay throughout; a reading
// that passed one over at a boundary shows it no more.
TEST(WalkCoveredTest, Table) {
  struct Case {
    const char* name;
    std::vector<Shape> readings;
    bool covered;
  };
  std::vector<Case> cases;
  cases.push_back({"one piece with its end", {Shape{{{0, 1, 2, 3}}, 1}}, true});
  cases.push_back({"two pieces alone", {Shape{{{0, 1, 2}, {4, 5}}, 2}}, false});
  // The second reading's pieces begin elsewhere: its first piece shows 2
  // before 4 (and 3 between them).
  cases.push_back({"a boundary spanned by another reading",
                   {Shape{{{0, 1, 2}, {4, 5}}, 2}, Shape{{{0, 1, 2, 3, 4}, {5}}, 2}}, true});
  // Both readings stopped between 2 and 4: nothing shows what lies there.
  cases.push_back({"the same boundary in both",
                   {Shape{{{0, 1, 2}, {4, 5}}, 2}, Shape{{{0, 1, 2}, {4, 5}}, 2}}, false});
  // The rows on both sides of the first reading's boundary went away before
  // the second; rows further in still span it.
  cases.push_back({"spanned by rows further from the boundary",
                   {Shape{{{0, 1, 7}, {8, 4, 5}}, 2}, Shape{{{0, 1, 3, 4}, {5}}, 2}}, true});
  // The end came in a piece of its own (a resumed walk that found nothing):
  // only a piece that shows one of the last rows and then the end spans it.
  cases.push_back({"an end in a piece of its own", {Shape{{{0, 1}, {2, 3}, {}}, 3}}, false});
  cases.push_back({"an end shown after a last row elsewhere",
                   {Shape{{{0, 1}, {2, 3}, {}}, 3}, Shape{{{0}, {1, 2, 3}}, 2}}, true});
  cases.push_back({"no end shown at all", {Shape{{{0, 1, 2}}, 0}}, false});
  // A first piece with nothing but the end: nothing could be passed over.
  cases.push_back({"an empty walk", {Shape{{}, 1}}, true});
  cases.push_back({"an empty first piece, then the end", {Shape{{{}}, 2}}, false});
  for (const Case& c : cases) {
    EXPECT_EQ(WalkCovered(Readings(c.readings)), c.covered) << c.name;
  }
  EXPECT_TRUE(InOnePiece(Reading({{0, 1}}, 1)));
  EXPECT_FALSE(InOnePiece(Reading({{0, 1}}, 2)));
  EXPECT_FALSE(InOnePiece(Reading({{0}, {1}}, 2)));
}

// The union of the readings holds the socket one of them passed over, and
// counts each socket once.
TEST(WalkCoveredTest, TheUnionCountsEachSocketOnce) {
  std::vector<WalkReading> readings = Readings({{{{0, 1, 2}, {4, 5}}, 2}, {{{0, 1, 2, 3, 4}, {5}}, 2}});
  ASSERT_TRUE(WalkCovered(readings));
  SocketTable all;
  AppendReadings(readings, &all);
  EXPECT_EQ(all.size(), 6u);  // a row shown again is not added again
  ListenIndex index(all);
  EXPECT_EQ(index.size(), 6u);
  EXPECT_EQ(index.Match("103").sockets, 1u);
}

}  // namespace
}  // namespace quellor::ps
