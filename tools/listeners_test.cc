/*
 * Tests the parts of the listening table that need no helper: reading a stat line, listing and
 * filtering processes, and printing rows. Stat() builds the content of one stat file, which is
 * either handed straight to the parser or written into a temporary directory laid out like /proc.
 * Rows() gives the same three rows to the text and the JSON test, so both must cope with the same
 * awkward command names.
 */
#include "tools/listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/os/temp_dir_testing.h"

namespace quellor::listeners {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The pid and parent id are text, not numbers, so that malformed ones such as "x1" can be put in.
// The flags are the ninth field, five places after the parent id.
std::string Stat(std::string_view pid, std::string_view command, std::string_view ppid = "1",
                 std::string_view flags = "4194560") {
  return fmt::format("{} ({}) S {} 10 10 0 -1 {} 120 0 0 0 5 3 0 0 20 0 1 0 3388 1056768 221\n", pid, command, ppid,
                     flags);
}

TEST(ParseStatTest, Forms) {
  struct Case {
    std::string content;
    std::int64_t pid, ppid;
    std::string command;
    bool kernel_thread;
  };
  // The kernel thread bit is 0x200000, or 2097152. The flags 2129984 are 2097152 + 32832 and so
  // hold it; the default 4194560 is 4194304 + 256 and does not.
  const std::vector<Case> cases = {
      {Stat("812", "nginx", "1"), 812, 1, "nginx", false},
      // The command ends at the last ")": it may hold blanks and parentheses.
      {Stat("9", "a) (b c)", "7"), 9, 7, "a) (b c)", false},
      {Stat("33", "", "2"), 33, 2, "", false},
      {Stat("2", "kthreadd", "0", "2129984"), 2, 0, "kthreadd", true},  // PF_KTHREAD
  };
  for (const Case& c : cases) {
    ProcessInfo info;
    bool kernel_thread = false;
    ASSERT_TRUE(ParseStat(c.content, &info, &kernel_thread)) << c.content;
    EXPECT_EQ(info.pid, c.pid);
    EXPECT_EQ(info.ppid, c.ppid);
    EXPECT_EQ(info.command, c.command);
    EXPECT_EQ(kernel_thread, c.kernel_thread) << c.content;
  }
  // Each string breaks one rule: empty, no parentheses, a pid that is no number, pid 0, a negative
  // parent, too few fields, no blank after the ")". The last has fields enough, so only the
  // missing blank can get it refused. Parent 0 is valid, as the kthreadd case above shows.
  for (const std::string& bad : {std::string(""), std::string("12 nginx S 1 10"), Stat("x1", "nginx"),
                                 Stat("0", "nginx"), Stat("12", "nginx", "-1"),
                                 std::string("12 (nginx) S 1 2 3"),  // cut before the flags
                                 std::string("12 (nginx)S 1 2 3 4 5 6 7")}) {
    ProcessInfo info;
    bool kernel_thread = false;
    EXPECT_FALSE(ParseStat(bad, &info, &kernel_thread)) << bad;
  }
}

class ListProcessesTest : public ::testing::Test {
 protected:
  // Pids 9 and 10 make the order count: as text "10" comes before "9", as numbers after it. The
  // entries 77, 55, net and 123 must be passed over without failing the whole listing.
  void SetUp() override {
    proc_.WriteFile("1/stat", Stat("1", "init", "0"));
    proc_.WriteFile("2/stat", Stat("2", "kthreadd", "0", "2129984"));
    proc_.WriteFile("10/stat", Stat("10", "nginx", "1"));
    proc_.WriteFile("9/stat", Stat("9", "nginx", "1"));
    proc_.WriteFile("300/stat", Stat("300", "systemd-resolve", "1"));
    proc_.MakeDir("77");  // ended between the listing and the read
    proc_.WriteFile("55/stat", "garbage");
    proc_.MakeDir("net");
    proc_.WriteFile("123", "a file, not a process");
  }
  std::vector<std::int64_t> Pids(const Filter& filter) {
    Result<std::vector<ProcessInfo>> got = ListProcesses(proc_.path(), filter);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::int64_t> pids;
    for (const ProcessInfo& p : *got) pids.push_back(p.pid);
    return pids;
  }
  os::testing::TempDir proc_;
};

TEST_F(ListProcessesTest, UserProcessesInPidOrder) {
  Result<std::vector<ProcessInfo>> got = ListProcesses(proc_.path(), {});
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre(Field(&ProcessInfo::command, "init"), Field(&ProcessInfo::command, "nginx"),
                                Field(&ProcessInfo::command, "nginx"), Field(&ProcessInfo::command, "systemd-resolve")));
  EXPECT_THAT(Pids({}), ElementsAre(1, 9, 10, 300));
}

TEST_F(ListProcessesTest, Filters) {
  struct Case {
    Filter filter;
    std::vector<std::int64_t> want;
  };
  // Both lists must let a process through: in the last case 300 is a wanted pid, but its command
  // is neither name. A pid given twice yields one process. "systemd-resolved" has 16 bytes, so its
  // first 15 are compared; "systemd-resolvX" has exactly 15 and must match whole, and "ngin" shows
  // that a mere prefix is not enough.
  const std::vector<Case> cases = {
      {{.pids = {10, 300, 10}, .names = {}}, {10, 300}},
      {{.pids = {2, 77, 4242}, .names = {}}, {}},  // a kernel thread, an ended and a missing process
      {{.pids = {}, .names = {"nginx"}}, {9, 10}},
      {{.pids = {}, .names = {"ngin"}}, {}},
      // The kernel keeps 15 bytes of a command name.
      {{.pids = {}, .names = {"systemd-resolved"}}, {300}},
      {{.pids = {}, .names = {"systemd-resolvX"}}, {}},
      {{.pids = {9, 300}, .names = {"nginx", "init"}}, {9}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pids(c.filter), c.want);
}

TEST_F(ListProcessesTest, UnreadableRoot) {
  Result<std::vector<ProcessInfo>> got = ListProcesses(proc_.Path("nonexistent"), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::kNotFound);
}

Listener Row(std::int64_t pid, std::int64_t ppid, std::string command,
             std::vector<std::string> bind, std::string ns) {
  Listener row;
  row.process = {pid, ppid, std::move(command)};
  row.bind = std::move(bind);
  row.ns = std::move(ns);
  return row;
}

std::vector<Listener> Rows() {
  std::vector<Listener> rows;
  rows.push_back(Row(812, 1, "nginx", {"0.0.0.0:80", "[::]:80"}, ""));
  rows.push_back(Row(4711, 90, "web\n\x1b[2Jx", {"127.0.0.1:8080"}, "HN=0123456789ab"));
  rows.push_back(Row(7, 1, "caf\xc3\xa9 \xff", {"[::1]:25"}, "LX=Web01"));
  return rows;
}

// Width is counted in characters, not bytes. The escaped second name takes 13 columns, and two
// blanks follow it; the third takes 9 columns in 10 bytes, so 6 blanks bring it to the same 15.
TEST(ListenersTableTest, AlignedAndEscaped) {
  // Command names come from other processes: control characters and bytes
  // that are not UTF-8 must not reach the terminal as they are.
  EXPECT_EQ(ListenersTable(Rows()),
            " PID  COMMAND        NAMESPACE        ADDRESSES\n"
            " 812  nginx          -                0.0.0.0:80,[::]:80\n"
            "4711  web\\n\\x1b[2Jx  HN=0123456789ab  127.0.0.1:8080\n"
            "   7  caf\xc3\xa9 \\xff      LX=Web01         [::1]:25\n");
  EXPECT_EQ(ListenersTable({}), "PID  COMMAND  NAMESPACE  ADDRESSES\n");
}

TEST(ListenersJsonTest, OneDocument) {
  std::string out = ListenersJson(Rows());
  ASSERT_TRUE(out.ends_with("}]\n"));
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  // This parser keeps object keys in alphabetical order, so the dump below cannot show the order
  // in which they were written. The starts_with check on the raw text does that.
  nlohmann::json doc = nlohmann::json::parse(out);  // valid UTF-8, or it throws
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0].dump(), R"({"Bind":["0.0.0.0:80","[::]:80"],"Command":"nginx","Namespace":"","Pid":812})");
  EXPECT_EQ(doc[1]["Command"], "web\n\x1b[2Jx");
  EXPECT_EQ(doc[1]["Namespace"], "HN=0123456789ab");
  EXPECT_EQ(doc[2]["Command"], "caf\xc3\xa9 \xef\xbf\xbd");  // U+FFFD for the stray byte
  EXPECT_TRUE(out.starts_with(R"([{"Pid":812,"Command":"nginx","Namespace":"","Bind":["0.0.0.0:80","[::]:80"]},)"));
  EXPECT_EQ(ListenersJson({}), "[]\n");
}

}  // namespace
}  // namespace quellor::listeners
