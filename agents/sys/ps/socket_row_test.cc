#include "agents/sys/ps/socket_row.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "agents/sys/ps/socket_rows.h"
#include "agents/sys/ps/table_lines.h"

namespace quellor::ps {
namespace {

// A table of one row per line (stripped, at least ten fields), each kept
// only when the row needs its line.
SocketTable TableOfLines(const std::vector<std::string>& lines) {
  SocketTable t;
  for (const std::string& line : lines) {
    std::array<std::string_view, SocketRow::kMinFields> fields;
    SplitFields(line, fields);
    t.AppendLine(line, fields, /*keep_line=*/false);
  }
  return t;
}

std::string Line(std::string_view local, std::string_view remote, std::string_view state, std::string_view uid,
                 std::string_view inode) {
  return fmt::format("0: {} {} {} 00000000:00000000 00:00000000 00000000 {} 0 {} 1 0000000000000000", local, remote,
                     state, uid, inode);
}

// Rows keep the columns they are matched by as numbers where the text is
// the kernel's form, and their line where it is not; either way every
// comparison of those columns gives what comparing their texts gives.
TEST(SocketRowTest, ComparesAsTheTextsDo) {
  struct Value {
    std::string text;
    bool kernel_form;  // as the kernel writes the column
  };
  const std::vector<Value> columns_values[5] = {
      {{"0100007F:1F90", true},
       {"0100007f:1F90", false},
       {"0100007F:1F91", true},
       {"0100007F:01F90", false},
       {"00000000000000000000000001000000:1F90", true},
       {"0100007G:1F90", false},
       {"0000000000000000FFFF00000100007F:1F90", true}},
      {{"00000000:0000", true},
       {"00000000000000000000000000000000:0000", true},
       {"0100007F:9000", false},
       {"00000000:000", false}},
      {{"0A", true}, {"0a", false}, {"01", true}, {"A", false}},
      {{"0", true}, {"00", false}, {"1000", true}, {"4294967295", true}, {"4294967296", false}},
      {{"1", true}, {"01", false}, {"18446744073709551615", true}, {"18446744073709551616", false}, {"x", false}},
  };
  // Every value of each column once, the others at their first value.
  std::vector<std::array<std::string, 5>> texts;  // local, remote, state, uid, inode
  std::vector<bool> kernel_forms;
  for (std::size_t column = 0; column < 5; ++column) {
    for (const Value& v : columns_values[column]) {
      std::array<std::string, 5> t;
      for (std::size_t k = 0; k < 5; ++k) t[k] = columns_values[k][0].text;
      t[column] = v.text;
      texts.push_back(t);
      kernel_forms.push_back(v.kernel_form);
    }
  }
  std::vector<std::string> lines;
  for (const auto& t : texts) lines.push_back(Line(t[0], t[1], t[2], t[3], t[4]));
  SocketTable table = TableOfLines(lines);
  const std::size_t columns[] = {kColumnLocalAddress, kColumnRemoteAddress, kColumnState, kColumnUid, kColumnInode};
  for (std::size_t a = 0; a < texts.size(); ++a) {
    const SocketRow& ra = table.rows()[a];
    SCOPED_TRACE(lines[a]);
    EXPECT_EQ(ra.NeedsText(), !kernel_forms[a]);
    EXPECT_EQ(ra.line().empty(), kernel_forms[a]);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(ra.Field(columns[k]), texts[a][k]);
    for (std::size_t b = 0; b < texts.size(); ++b) {
      const SocketRow& rb = table.rows()[b];
      bool same = true;
      for (std::size_t k = 0; k < 5; ++k) {
        const bool equal = texts[a][k] == texts[b][k];
        same = same && equal;
        EXPECT_EQ(SocketRow::CompareColumn(ra, rb, columns[k]) == 0, equal) << lines[b];
        EXPECT_EQ(SocketRow::CompareColumn(ra, rb, columns[k]), -SocketRow::CompareColumn(rb, ra, columns[k]));
        if (equal) {
          EXPECT_EQ(ra.ColumnHash(columns[k]), rb.ColumnHash(columns[k]));
        }
      }
      EXPECT_EQ(SocketRow::SameSocket(ra, rb), same) << lines[b];
    }
  }
  // What a descriptor's inode finds, and the address answers are made of.
  EXPECT_TRUE(table.rows()[0].has_inode());
  EXPECT_EQ(table.rows()[0].inode(), 1u);
  EXPECT_EQ(TcpAddrText(*table.rows()[0].local()), "127.0.0.1:8080");
  EXPECT_EQ(TcpAddrText(*table.rows()[1].local()), "127.0.0.1:8080");  // lower case decodes too
  EXPECT_FALSE(table.rows()[5].local());                              // "0100007G:1F90"
}

// A row kept without its line knows only the columns it is matched by; a
// kept line gives every field.
TEST(SocketRowTest, FieldsOfARow) {
  SocketTable t = TableOfLines({Line("0100007F:1F90", "00000000:0000", "0A", "1000", "77"),
                                Line("0100007F:1F90", "00000000:0000", "0A", "01000", "77")});
  const SocketRow& plain = t.rows()[0];
  EXPECT_TRUE(plain.line().empty());
  EXPECT_THAT(plain.Fields(), ::testing::ElementsAre("", "0100007F:1F90", "00000000:0000", "0A", "", "", "", "1000",
                                                     "", "77"));
  EXPECT_FALSE(plain.Knows(0));
  EXPECT_TRUE(plain.Knows(kColumnUid));
  const SocketRow& kept = t.rows()[1];
  EXPECT_EQ(kept.Fields().size(), 12u);
  EXPECT_EQ(kept.Field(0), "0:");
  EXPECT_EQ(kept.Field(kColumnUid), "01000");
}

}  // namespace
}  // namespace quellor::ps
