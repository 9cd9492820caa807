/*
 * Checks how socket tables are read, from the splitting of single lines to the joining of several
 * readings of one table. Most tests write a table through ProcFixture, read it, and compare the
 * rows' inodes and the log lines captured meanwhile, so the LogCapture has to exist before the
 * read. The last part replays a table in the pieces a kernel would hand over: helpers build a
 * table of 150-byte lines and take out the row at a piece boundary, and a list of cases checks
 * that a second reading brings it back.
 */
#include "agents/sys/ps/socket_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agents/sys/ps/listen_index.h"
#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ProcFixture;
using testing::Inodes;
using testing::TcpLine;
using testing::ReadSocketTable;
using testing::getSocketsData;

// The first line is taken as the header whatever it holds, even when it is empty or has no line
// feed, so none of these three files gives a row or a warning.
TEST(ReadSocketTableTest, HeaderOnlyEmptyAndMissingFiles) {
  ProcFixture fx;
  fx.Table("header_only", {});
  fx.WriteFile("empty", "");
  fx.WriteFile("header_no_lf", "  sl  local_address");
  LogCapture cap(log::LogLevel::kDebug);
  EXPECT_TRUE(getSocketsData(fx.Path("header_only")).empty());
  EXPECT_TRUE(getSocketsData(fx.Path("empty")).empty());
  EXPECT_TRUE(getSocketsData(fx.Path("header_no_lf")).empty());
  EXPECT_THAT(cap.Lines(), IsEmpty());
  // A process whose tables cannot be opened: a DEBUG line for each.
  fx.Process(42, "ns-42");
  // A failure on tcp does not stop the attempt on tcp6, and tcp goes first, which fixes the order
  // of the two messages.
  EXPECT_TRUE(GetProcessSocketData(fx.View(), 42).empty());
  const std::string p = fx.Path("42/net/tcp"), p6 = fx.Path("42/net/tcp6");
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[DEBUG] Warning: unable to open " + p + " : open " + p + ": No such file or directory",
                          "[DEBUG] Warning: unable to open " + p6 + " : open " + p6 + ": No such file or directory"));
}

TEST(ReadSocketTableTest, SkipsAndWarnsAboutMalformedLines) {
  ProcFixture fx;
  fx.Table("tcp", {
                      TcpLine(0, "0100007F:1F90", "0A", "100"),
                      "\n",             // empty: silent
                      "   0   \n",      // "0": silent
                      "0 0\n",          // "0 0": silent
                      "00\n",           // "00": malformed
                      "a b c d e\n",    // 5 fields
                      "0 0 0\n",        // 3 fields
                      "\t1:\t0100007F:0050 00000000:0000 0A x x x x x 101\r\n",  // tabs, CR: a row
                      TcpLine(1, "0100007F:0051", "01", "102"),
                      "   2: 0100007F:0052 00000000:0000 0A 0 0 0 0 0 103",  // no line feed: ignored
                  });
  LogCapture cap;
  SocketTable t = getSocketsData(fx.Path("tcp"));
  EXPECT_THAT(Inodes(t), ElementsAre("100", "101", "102"));
  const std::string head = R"(with header ["  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"]: <nil>)";
  const std::string p = fx.Path("tcp");
  EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] Error parsing " + p + R"( line 5 ["00\n"]->[00] )" + head,
                                       "[WARN] Error parsing " + p + R"( line 6 ["a b c d e\n"]->[a b c d e] )" + head,
                                       "[WARN] Error parsing " + p + R"( line 7 ["0 0 0\n"]->[0 0 0] )" + head));
  // Rows keep their fields as views of the stripped line.
  EXPECT_EQ(t.rows()[1].line(), "1:\t0100007F:0050 00000000:0000 0A x x x x x 101");
  EXPECT_EQ(t.rows()[1].Field(0), "1:");
  // This row kept its line, so all 17 of its fields can be had, not just the ten split while
  // reading.
  EXPECT_THAT(t.rows()[0].Fields(), ::testing::SizeIs(17));
}

// The modes part at row "2", whose state 0a is not the text 0A: kListeningRows passes over it and
// reads on to "4", while kListeningPrefix stops there and sees neither "4" nor the late bad line,
// hence one warning instead of two. The nine-field line warns in all three modes, since the field
// count is checked before the state.
TEST(ReadSocketTableTest, ListeningModes) {
  ProcFixture fx;
  fx.Table("tcp", {
                      TcpLine(0, "0100007F:1F90", "0A", "1"),
                      "1: a b 0A c d e f 9\n",                                       // 9 fields: malformed
                      "\t2:\t0100007F:0050\v00000000:0000\f0A x\tx x x x 5 \r\n",  // odd white space
                      TcpLine(3, "0100007F:1F91", "0a", "2"),                       // not "0A"
                      TcpLine(4, "0100007F:1F92", "01", "3"),
                      "late bad line\n",
                      TcpLine(5, "0100007F:1F93", "0A", "4"),
                  });
  struct Case {
    TableMode mode;
    std::vector<std::string> inodes;
    std::size_t warnings;
  };
  for (const Case& c : {Case{TableMode::kAllRows, {"1", "5", "2", "3", "4"}, 2},
                        Case{TableMode::kListeningRows, {"1", "5", "4"}, 2},
                        Case{TableMode::kListeningPrefix, {"1", "5"}, 1}}) {
    LogCapture cap;
    // Reading appends to the table it is given, so each mode needs a fresh one.
    SocketTable t;
    EXPECT_TRUE(ReadSocketTable(fx.Path("tcp"), c.mode, &t));
    EXPECT_EQ(Inodes(t), c.inodes);
    EXPECT_EQ(cap.Lines().size(), c.warnings);
  }
}

TEST(ReadSocketTableTest, NamespaceTablesConcatenateTcpAndTcp6) {
  ProcFixture fx;
  fx.Table("net/tcp", {TcpLine(0, "0100007F:1F90", "0A", "1")});
  fx.Table("net/tcp6", {TcpLine(0, "00000000000000000000000001000000:0CEA", "0A", "2")});
  fx.Table("42/net/tcp", {TcpLine(0, "0100007F:1F90", "0A", "3")});  // no tcp6: IPv6 off
  EXPECT_THAT(Inodes(GetAllSocketData(fx.View())), ElementsAre("1", "2"));
  LogCapture cap;
  // The missing tcp6 is reported at DEBUG level, which this capture was not asked for, so no line
  // is expected.
  EXPECT_THAT(Inodes(GetProcessSocketData(fx.View(), 42)), ElementsAre("3"));
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

// Lines longer than the read buffer are read whole; absurdly long lines are
// skipped with a short warning instead of being kept or logged whole.
TEST(ReadSocketTableTest, LongAndEnormousLines) {
  ProcFixture fx;
  // These 307200 bytes stay below the 1048576-byte limit named in the warning, so their line makes
  // a row; the 3145728 bytes of the next string exceed it.
  std::string wide_field(300 * 1024, 'f');
  std::string huge(3 * 1024 * 1024, 'x');
  fx.Table("tcp", {
                      TcpLine(0, "0100007F:1F90", "0A", "1"),
                      "   1: 0100007F:1F91 00000000:0000 0A 0 0 0 0 0 2 " + wide_field + "\n",
                      huge + "\n",
                      TcpLine(3, "0100007F:1F93", "0A", "4"),
                  });
  LogCapture cap;
  SocketTable t = getSocketsData(fx.Path("tcp"));
  // Finding "4" shows that the reader picks up again at the line after the skipped one.
  EXPECT_THAT(Inodes(t), ElementsAre("1", "2", "4"));
  EXPECT_EQ(t.rows()[1].Fields().back().size(), wide_field.size());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN] Error parsing " + fx.Path("tcp") + " line 3 [\"" + std::string(64, 'x') +
                          R"("]->[] with header ["  sl  local_address rem_address   st tx_queue rx_queue tr )"
                          R"(tm->when retrnsmt   uid  timeout inode\n"]: line longer than 1048576 bytes)");
}

TEST(ReadSocketTableTest, GarbledBytesAndManyRows) {
  ProcFixture fx;
  std::string content(testing::kTcpHeader);
  for (int i = 0; i < 5000; ++i) content += TcpLine(i, "0100007F:1F90", i < 3 ? "0A" : "01", std::to_string(i));
  // The length is given because the text begins with a NUL byte, at which a plain C string would
  // end.
  content += std::string("\0\xff\x01 garbage\n", 13);
  fx.WriteFile("tcp", content);
  LogCapture cap;
  SocketTable t;
  ReadSocketTable(fx.Path("tcp"), TableMode::kListeningRows, &t);
  EXPECT_THAT(Inodes(t), ElementsAre("0", "1", "2"));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"( line 5001 ["\x00\xff\x01 garbage\n"]->[)"));
  EXPECT_EQ(getSocketsData(fx.Path("tcp")).size(), 5000u);
}

// Random lines of every length around the fast splitter's limit, with every
// kind of white space: rows and warnings as a plain split says.
TEST(ReadSocketTableTest, FieldsOfRandomLines) {
  // The seed is fixed and the values are taken as plain remainders, not through library
  // distributions, so the lines are the same on every run.
  std::mt19937 rng(5);
  // Six of the ten characters are white space, so fields are short and lines often reach ten of
  // them. There is no line feed, so a generated string stays one line.
  const std::string alphabet = "0aA:  \t\v\f\r";
  std::string content(testing::kTcpHeader);
  std::vector<std::vector<std::string>> want_rows;
  std::size_t want_warnings = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string line;
    std::size_t len = rng() % 300;
    for (std::size_t i = 0; i < len; ++i) line.push_back(alphabet[rng() % alphabet.size()]);
    content += line + "\n";
    std::vector<std::string> fields;
    std::string field;
    // The added space closes a field that runs to the end of the line.
    for (char c : line + " ") {
      if (std::string(" \t\v\f\r").find(c) != std::string::npos) {
        if (!field.empty()) fields.push_back(field);
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    // Fields are never empty here, so one or two of them join to as many zeros as there are fields
    // just when each is "0": "0 0" gives "00" for two fields and is silent, while a lone "00"
    // gives two zeros for one field and counts as a warning.
    std::string joined;
    for (const auto& f : fields) joined += f;
    if (fields.size() >= 10) {
      want_rows.push_back(fields);
    } else if (!(fields.size() <= 2 && joined == std::string(fields.size(), '0'))) {
      ++want_warnings;
    }
  }
  ProcFixture fx;
  fx.WriteFile("tcp", content);
  LogCapture cap;
  SocketTable t = getSocketsData(fx.Path("tcp"));
  EXPECT_EQ(cap.Lines().size(), want_warnings);
  ASSERT_EQ(t.size(), want_rows.size());
  for (std::size_t r = 0; r < t.size(); ++r) {
    auto all = t.rows()[r].Fields();
    ASSERT_EQ(std::vector<std::string>(all.begin(), all.end()), want_rows[r]) << r;
    for (std::size_t i = 0; i < SocketRow::kMinFields; ++i) EXPECT_EQ(t.rows()[r].Field(i), want_rows[r][i]);
  }
}

// Version parts compare as numbers: 4.10 is later than 4.4.0, though as text it would sort before
// it. A release that does not parse counts as a kernel without the listening-first order.
TEST(KernelListsListenersFirstTest, FromRelease) {
  EXPECT_TRUE(KernelListsListenersFirst("4.4.0-210-generic"));
  EXPECT_TRUE(KernelListsListenersFirst("6.1.0"));
  EXPECT_TRUE(KernelListsListenersFirst("4.10"));
  EXPECT_FALSE(KernelListsListenersFirst("4.3.9"));
  EXPECT_FALSE(KernelListsListenersFirst("3.10.0-1160.el7.x86_64"));
  EXPECT_FALSE(KernelListsListenersFirst("garbage"));
}

}  // namespace
}  // namespace quellor::ps

namespace quellor::ps {
namespace {

// The table of a namespace whose 40 listening rows (inodes 1000 to 1039)
// take two pieces, then a connection.
std::vector<std::string> TwoPieceTable() {
  // With its line feed the header is 150 bytes, as long as a padded row, so a 4096-byte page holds
  // 27 lines (4050 bytes): the header and rows 0 to 25. Rows 26 to 39 and the connection come in
  // the second piece.
  std::string header(testing::kTcpHeader);
  header.pop_back();
  header.resize(149, ' ');
  std::vector<std::string> lines = {header + "\n"};
  for (int i = 0; i < 40; ++i) {
    lines.push_back(testing::PaddedTcpLine(i, fmt::format("0100007F:{:04X}", 1024 + i), "0A",
                                           std::to_string(1000 + i)));
  }
  // The connection has the local address of row 0 (port 1024 is 0400), so its state is what keeps
  // it out of the listening rows and ends the reading.
  lines.push_back(testing::PaddedTcpLine(40, "0100007F:0400", "01", "2000"));
  return lines;
}

// A reading whose second piece lost the row it should have begun with: the
// kernel's resumed walk passed over it after a socket before it went away.
std::vector<std::string> SkippingAtTheBoundary() {
  std::vector<std::string> lines = TwoPieceTable();
  std::vector<std::string> reads = testing::KernelReads(lines);
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].size(), 27u * 150);  // the header and rows 0 to 25
  // The first piece stays as it was and the second now begins with row 27. Row 26 has inode 1026,
  // the one looked up in the test below.
  lines.erase(lines.begin() + 27);        // row 26
  return testing::KernelReads(lines);
}

// The same for a second reading, whose first piece ends after row 12.
std::vector<std::string> SkippingRow13() {
  std::vector<std::string> lines = TwoPieceTable();
  // The first read takes 2048 bytes, which hold 13 lines (1950 bytes): the header and rows 0 to
  // 12. Index 14 is therefore row 13, the first of the second piece.
  lines.erase(lines.begin() + 14);
  return testing::KernelReads(lines, FirstReadSize(1));
}

TEST(ReadNamespaceTablesTest, ARowPassedOverAtAPieceBoundaryIsFoundAgain) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> readings;
    std::size_t opened;
    std::size_t sockets;
  };
  const std::vector<std::string> whole = TwoPieceTable();
  // There is no connection in this table, so its listening part ends with the file, still within
  // the first piece.
  const std::vector<std::string> small(whole.begin(), whole.begin() + 11);  // ten rows: one piece
  const Case cases[] = {
      {"one piece is read once", {testing::KernelReads(small)}, 1, 10},
      {"two pieces whose readings agree are read twice",
       {testing::KernelReads(whole), testing::KernelReads(whole, FirstReadSize(1))}, 2, 40},
      // The second reading's first piece ends half a page in, so its second
      // piece shows rows 25 and 27 and all between.
      {"a row passed over comes back",
       {SkippingAtTheBoundary(), testing::KernelReads(whole, FirstReadSize(1))}, 2, 40},
      // The second reading lost the row its second piece should have begun
      // with (13): the first one's pieces show it.
      {"a row passed over in each reading", {SkippingAtTheBoundary(), SkippingRow13()}, 2, 40},
  };
  for (const Case& c : cases) {
    ProcFixture fx;
    fx.Process(42, "ns-42");
    // The tcp6 table exists but has no rows: a missing one would give a DEBUG line, and the
    // capture below takes that level.
    fx.Table("42/net/tcp6", {});
    testing::PiecewiseTableSource source(fx.path(), c.readings);
    LogCapture cap(log::LogLevel::kDebug);
    SocketTable t;
    EXPECT_TRUE(ReadNamespaceTables(source, 42, TableMode::kListeningPrefix, &t)) << c.name;
    EXPECT_EQ(source.opened(), c.opened) << c.name;
    ListenIndex index(t);
    // The index counts sockets, not rows, so a socket shown by both readings does not raise the
    // number above 40.
    EXPECT_EQ(index.size(), c.sockets) << c.name;
    // Inode 1026 is the row lost from the first reading in the last two cases, so finding it
    // proves that the second reading was used. The small table ends at inode 1009 and cannot have
    // it.
    EXPECT_EQ(index.Match("1026").sockets, c.sockets == 40 ? 1u : 0u) << c.name;
    EXPECT_THAT(cap.Lines(), IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace quellor::ps
