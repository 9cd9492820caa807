#include "agents/sys/ps/socket_table.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ProcFixture;
using testing::TcpLine;

std::vector<std::string> Inodes(std::span<const SocketRow> rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.field(kColumnInode));
  return out;
}
std::vector<std::string> Inodes(const SocketTable& t) { return Inodes(t.rows()); }

// A table read from a file of rows with these states and inodes, in order;
// row i has the local address 127.0.0.1, port 0x1F90 + i.
SocketTable TableOf(const ProcFixture& fx, const std::vector<std::pair<std::string, std::string>>& states_inodes) {
  std::vector<std::string> lines;
  for (const auto& [state, inode] : states_inodes) {
    const int i = static_cast<int>(lines.size());
    lines.push_back(TcpLine(i, fmt::format("0100007F:{:04X}", 0x1F90 + i), state, inode));
  }
  fx.Table("tcp", lines);
  return getSocketsData(fx.Path("tcp"));
}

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
  SocketTable t;
  EXPECT_FALSE(ReadSocketTable(fx.Path("missing"), TableMode::kAllRows, &t));
  const std::string p = fx.Path("missing");
  EXPECT_THAT(cap.Lines(), ElementsAre("[DEBUG] Warning: unable to open " + p + " : open " + p +
                                       ": No such file or directory"));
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
  EXPECT_EQ(t.rows()[1].field(0), "1:");
  EXPECT_THAT(t.rows()[0].Fields(), ::testing::SizeIs(17));
}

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
  EXPECT_THAT(Inodes(GetProcessSocketData(fx.View(), 42)), ElementsAre("3"));
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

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
    EXPECT_EQ(row.field(kColumnLocalAddress), c.local);
    EXPECT_EQ(row.field(kColumnState), kStateListen);
    EXPECT_EQ(row.field(kColumnInode), std::to_string(c.inode));
    EXPECT_EQ(row.field(7), "65534");  // uid
    auto addr = parseAddrFromProc(row.field(kColumnLocalAddress));
    ASSERT_TRUE(addr) << c.local;
    EXPECT_EQ(TcpAddrText(*addr), c.text);
  }
}

// Lines longer than the read buffer are read whole; absurdly long lines are
// skipped with a short warning instead of being kept or logged whole.
TEST(ReadSocketTableTest, LongAndEnormousLines) {
  ProcFixture fx;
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
  std::mt19937 rng(5);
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
    for (char c : line + " ") {
      if (std::string(" \t\v\f\r").find(c) != std::string::npos) {
        if (!field.empty()) fields.push_back(field);
        field.clear();
      } else {
        field.push_back(c);
      }
    }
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
    for (std::size_t i = 0; i < SocketRow::kMinFields; ++i) EXPECT_EQ(t.rows()[r].field(i), want_rows[r][i]);
  }
}

TEST(SelectSocketsTest, MatchesEveryCriterionExactly) {
  ProcFixture fx;
  SocketTable t = TableOf(fx, {{"0A", "10"}, {"0a", "11"}, {"0A", "12"}, {"01", "12"}});
  const Criterion listen[] = {{kColumnState, "0A"}};
  const Criterion listen_12[] = {{kColumnInode, "12"}, {kColumnState, "0A"}};
  const Criterion inode_012[] = {{kColumnInode, "012"}};
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), listen)), ElementsAre("10", "12"));
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), listen_12)), ElementsAre("12"));
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), inode_012)), IsEmpty());
  EXPECT_THAT(Inodes(SelectSockets(t.rows(), {})), ElementsAre("10", "11", "12", "12"));
  EXPECT_THAT(SelectSockets({}, listen), IsEmpty());
}

TEST(ListenIndexTest, FindsRowsByInodeText) {
  ProcFixture fx;
  SocketTable t = TableOf(fx, {{"0A", "300"}, {"0A", "20"}, {"0A", "300"}, {"0A", "1"}});
  ListenIndex index(t);
  EXPECT_EQ(index.Find("20").size(), 1u);
  EXPECT_EQ(index.Find("20")[0]->field(kColumnLocalAddress), "0100007F:1F91");
  EXPECT_EQ(index.Find("300").size(), 2u);
  EXPECT_EQ(index.Find("1").size(), 1u);
  EXPECT_TRUE(index.Find("0300").empty());
  EXPECT_TRUE(index.Find("2").empty());
  EXPECT_TRUE(index.Find("").empty());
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

TEST(ParseAddrFromProcTest, Table) {
  struct Case {
    std::string in, want;  // want: TcpAddrText, "" for nothing
  };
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
  auto v6 = parseIPFromProc("0102030405060708090A0B0C0D0E0F10");
  ASSERT_TRUE(v6);
  EXPECT_THAT(v6->bytes(), ElementsAre(4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13));
  for (const char* bad : {"", "0", "0100007", "0100007F00", "zz00007F", "0100 07F"}) {
    EXPECT_FALSE(parseIPFromProc(bad)) << bad;
  }
  std::uint8_t b[] = {1, 2, 3};
  reverseBytes(b);
  EXPECT_THAT(b, ElementsAre(3, 2, 1));
}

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
