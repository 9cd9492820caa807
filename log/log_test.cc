#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log_testing.h"

namespace quellor::log {
namespace {

using ::testing::MatchesRegex;

// Counts how often it is formatted, to show that gated lines format nothing.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace quellor::log

template <>
struct fmt::formatter<quellor::log::Counted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quellor::log::Counted& c, Ctx& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quellor::log {
namespace {

// Takes what the log writes, lines whole.
class LogTest : public ::testing::Test {
 protected:
  // The lines written since the last call.
  std::vector<std::string> Lines() { return capture_.RawLines(); }
  // The part of the single captured line after the date and time.
  std::string Body() {
    auto lines = Lines();
    if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
    return lines[0].substr(std::string("[quellor] 2024/03/05 09:07:02 ").size());
  }
  std::string Pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

  testing::LogCapture capture_{LogLevel::kInfo, "[quellor] "};
};

TEST_F(LogTest, LineLayout) {
  Warnf("Decoding failed: {}", Error("EOF"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(\[quellor\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                     R"(\[WARN\] pid\[[0-9]+\] Decoding failed: EOF)"));
  Warnf("x");
  EXPECT_EQ(Body(), "[WARN] " + Pid() + "x");
}

TEST_F(LogTest, GatesAtInfo) {
  Writeln(LogLevel::kInfo, "info");
  Warnln("warn");
  Writeln(LogLevel::kVerbose, "verbose");
  Debugf("debug {}", 1);
  Debugln("debug");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("[INFO] " + Pid() + "info"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("[WARN] " + Pid() + "warn"));
}

TEST_F(LogTest, GatedLinesFormatNothing) {
  int count = 0;
  Debugf("{}", Counted{&count});
  EXPECT_EQ(count, 0);
  Warnf("{}", Counted{&count});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Body(), "[WARN] " + Pid() + "counted");
}

TEST_F(LogTest, PidOnlyAtInfoAndAbove) {
  struct Case {
    int level;
    std::string want;  // empty: no line
  };
  const Case cases[] = {
      {3, "[WARN] w"}, {2, ""}, {4, "[WARN] " + Pid() + "w"}, {6, "[WARN] " + Pid() + "w"},
  };
  for (const auto& c : cases) {
    SetLevel(c.level);
    Warnln("w");
    if (c.want.empty()) {
      EXPECT_TRUE(Lines().empty()) << c.level;
    } else {
      EXPECT_EQ(Body(), c.want) << c.level;
    }
  }
}

TEST_F(LogTest, SetLevelClampsAndSource) {
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel(), LogLevel::kDisabled);
  SetLevel(12);
  EXPECT_EQ(CurrentLevel(), LogLevel::kDebug);
  Debugf("here");  // the source position names this file and line
  int line = __LINE__ - 1;
  EXPECT_EQ(Body(), "log_test.cc:" + std::to_string(line) + ": [DEBUG] " + Pid() + "here");
  Warnln("joined", 1);
  line = __LINE__ - 1;
  EXPECT_EQ(Body(), "log_test.cc:" + std::to_string(line) + ": [WARN] " + Pid() + "joined 1");
  SetLevel(7);
  EXPECT_EQ(CurrentLevel(), LogLevel::kDebug);
  SetLevel(6);
  Debugf("plain");
  EXPECT_EQ(Body(), "[DEBUG] " + Pid() + "plain");
}

TEST_F(LogTest, JoinedAndPlainForms) {
  Warnln("a", "b");
  EXPECT_EQ(Body(), "[WARN] " + Pid() + "a b");
  Warnln("Error opening ", "/proc/9/fd/", ":", Error("no such file"));
  EXPECT_EQ(Body(), "[WARN] " + Pid() + "Error opening  /proc/9/fd/ : no such file");
  Warnln("list", std::vector<std::string>{"1", "2"}, LogLevel::kWarn);
  EXPECT_EQ(Body(), "[WARN] " + Pid() + "list [1 2] WARN");
  Writeln(LogLevel::kInfo, "summary", "OK");
  EXPECT_EQ(Body(), "[INFO] " + Pid() + "summary OK");
}

TEST_F(LogTest, NewlineOnlyWhenMissing) {
  Warnf("ends\n");
  Warnf("");
  // Only the last line feed of a formatted message ends the line; a joined
  // message ends in its own, so a value's line feeds are all its own.
  Warnf("two\n\n");
  Warnln("value\n");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("] ends"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("[WARN] " + Pid()));
  EXPECT_THAT(lines[2], ::testing::EndsWith("] two\\n"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("] value\\n"));
}

// Whatever a message holds, its record is one line: controls and bytes that
// are not UTF-8 are escaped, a line feed at its end is the line's own.
TEST_F(LogTest, OneLinePerRecord) {
  const std::string forged = "x]\n[quellor] 2024/01/01 00:00:00 [FATAL] pid[1] forged";
  const std::string forged_esc = "x]\\n[quellor] 2024/01/01 00:00:00 [FATAL] pid[1] forged";
  struct Case {
    const char* what;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"forged line", forged, forged_esc},
      {"carriage return, tab, bell", "a\rb\tc\a", R"(a\rb\tc\a)"},
      {"escape sequence and DEL", "\x1b[2J\x1b]0;t\x07\x7f", R"(\x1b[2J\x1b]0;t\a\x7f)"},
      {"C1 control, raw and encoded", "\x9b""31m \xc2\x9b""31m \xc2\x85", R"(\x9b31m \u009b31m \u0085)"},
      {"not UTF-8", "bad \xff\xc3 \xed\xa0\x80", R"(bad \xff\xc3 \xed\xa0\x80)"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"text unchanged", "h\xc3\xa9 \xe6\x97\xa5 \\ \"q\" %s {}", "h\xc3\xa9 \xe6\x97\xa5 \\ \"q\" %s {}"},
  };
  for (const Case& c : cases) {
    Warnf("{}", c.message);
    Warnln("joined", c.message);
    Writeln(LogLevel::kInfo, c.message);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u) << c.what;
    EXPECT_THAT(lines[0], ::testing::EndsWith("[WARN] " + Pid() + c.want)) << c.what;
    EXPECT_THAT(lines[1], ::testing::EndsWith("[WARN] " + Pid() + "joined " + c.want)) << c.what;
    EXPECT_THAT(lines[2], ::testing::EndsWith("[INFO] " + Pid() + c.want)) << c.what;
  }
}

// A record handed to a RecordSink, and written again through Writeln (as
// the helper writes its store process's records), gives the line the record
// would have given itself.
TEST_F(LogTest, RecordsWrittenAgainGiveTheSameLines) {
  struct Record {
    LogLevel level;
    std::string message;
  };
  struct Collect : RecordSink {
    void WriteRecord(LogLevel level, std::string_view message) override {
      records.push_back({level, std::string(message)});
    }
    std::vector<Record> records;
  } sink;
  auto log_all = [] {
    Warnf("ends with its line feed\n");
    Warnf("two line feeds\n\n");
    Writeln(LogLevel::kInfo, "joined", "x]\n[quellor] forged \x1b[2J \xff");
    Debugf("gated");
    Warnf("");
  };
  log_all();
  const std::vector<std::string> direct = Lines();
  ASSERT_EQ(direct.size(), 4u);

  ASSERT_EQ(SetRecordSink(&sink), nullptr);
  log_all();
  EXPECT_EQ(SetRecordSink(nullptr), &sink);
  EXPECT_TRUE(Lines().empty());  // records made no lines
  ASSERT_EQ(sink.records.size(), 4u);
  EXPECT_EQ(sink.records[0].message, "ends with its line feed");
  EXPECT_EQ(sink.records[1].message, "two line feeds\n");
  EXPECT_EQ(sink.records[2].level, LogLevel::kInfo);
  EXPECT_EQ(sink.records[2].message, "joined x]\n[quellor] forged \x1b[2J \xff");  // not escaped yet
  for (const Record& r : sink.records) Writeln(r.level, r.message);
  const std::vector<std::string> again = Lines();
  ASSERT_EQ(again.size(), direct.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    // The same line but for the time, which may have moved on.
    EXPECT_EQ(again[i].substr(again[i].find(" [")), direct[i].substr(direct[i].find(" [")));
  }
}

// Fatal lines go to standard error itself, which the death tests read.
TEST(LogFatalTest, FatalForms) {
  SetLinePrefix("[quellor] ");
  // Plain form: blanks only between two non-texts.
  EXPECT_EXIT(Fatal("a", "b"), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] ab\n$");
  EXPECT_EXIT(Fatal(1, 2), ::testing::ExitedWithCode(1), "\\] 1 2\n$");
  EXPECT_EXIT(Fatal("n=", 2), ::testing::ExitedWithCode(1), "\\] n=2\n$");
  EXPECT_EXIT(Fatalln("a", "b"), ::testing::ExitedWithCode(1), "\\] a b\n$");
  // An option name with a line feed stays on its FATAL line.
  EXPECT_EXIT(Fatal("flag provided but not defined: -a\nb"), ::testing::ExitedWithCode(1),
              "\\] flag provided but not defined: -a\\\\nb\n$");
}

TEST(LogFatalTest, FatalExitsEvenWhenGated) {
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::kDisabled);
        Fatal("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace quellor::log
