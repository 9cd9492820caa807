#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

// Captures what the log writes to standard error.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stderr);
    saved_ = ::dup(2);
    char path[] = "/tmp/log_test_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(fd_, 2);
    SetLevel(LogLevel::kInfo);
    SetLinePrefix("[quellor] ");
  }
  void TearDown() override {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    SetLevel(LogLevel::kInfo);
    SetLinePrefix("");
  }
  // The lines written since the last call.
  std::vector<std::string> Lines() {
    std::string all;
    char buf[4096];
    ssize_t n;
    ::lseek(fd_, offset_, SEEK_SET);
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    offset_ += static_cast<off_t>(all.size());
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\n') {
        lines.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    if (start < all.size()) lines.push_back(all.substr(start) + "<no newline>");
    return lines;
  }
  // The part of the single captured line after the date and time.
  std::string Body() {
    auto lines = Lines();
    if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
    return lines[0].substr(std::string("[quellor] 2024/03/05 09:07:02 ").size());
  }
  std::string Pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

  int saved_ = -1;
  int fd_ = -1;
  off_t offset_ = 0;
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
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("ends"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("[WARN] " + Pid()));
}

TEST_F(LogTest, FatalForms) {
  // Plain form: blanks only between two non-texts.
  EXPECT_EXIT(Fatal("a", "b"), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] ab\n$");
  EXPECT_EXIT(Fatal(1, 2), ::testing::ExitedWithCode(1), "\\] 1 2\n$");
  EXPECT_EXIT(Fatal("n=", 2), ::testing::ExitedWithCode(1), "\\] n=2\n$");
  EXPECT_EXIT(Fatalln("a", "b"), ::testing::ExitedWithCode(1), "\\] a b\n$");
}

TEST_F(LogTest, FatalExitsEvenWhenGated) {
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::kDisabled);
        Fatal("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace quellor::log
