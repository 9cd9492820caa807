// Test support for code that logs: LogCapture takes every line the log writes
// while it lives, instead of standard error.
//
//   log::testing::LogCapture capture;               // level INFO, empty prefix
//   DoThing();
//   EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] Decoding failed: EOF"));
#ifndef QUELLOR_LOG_LOG_TESTING_H_
#define QUELLOR_LOG_LOG_TESTING_H_

#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quellor::log::testing {

class LogCapture : public LineSink {
 public:
  // Sets the level and the line prefix and takes over the log's lines.
  explicit LogCapture(LogLevel level = LogLevel::kInfo, std::string_view prefix = "") {
    SetLevel(level);
    SetLinePrefix(prefix);
    previous_ = SetLineSink(this);
  }
  // Gives the lines back to the sink before and resets level INFO and an
  // empty prefix.
  ~LogCapture() override {
    SetLineSink(previous_);
    SetLevel(LogLevel::kInfo);
    SetLinePrefix("");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(line);
  }

  // The lines written since the last call to RawLines or Lines, whole, without
  // their line feeds. A line without a line feed (none is written so) would
  // end in "<no newline>".
  std::vector<std::string> RawLines() {
    std::string all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(text_);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] != '\n') continue;
      lines.push_back(all.substr(start, i - start));
      start = i + 1;
    }
    if (start < all.size()) lines.push_back(all.substr(start) + "<no newline>");
    return lines;
  }

  // The same as "[LEVEL] message": the prefix, date, time and "pid[...]" left
  // out (lines of a capture with a prefix keep it in front).
  std::vector<std::string> Lines() {
    static const std::regex kHeader(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )(\S+:\d+: )?(\[[A-Z]+\]) (pid\[\d+\] )?)");
    std::vector<std::string> lines = RawLines();
    for (std::string& line : lines) {
      line = std::regex_replace(line, kHeader, "$3 ", std::regex_constants::format_first_only);
    }
    return lines;
  }

 private:
  std::mutex mu_;
  std::string text_;
  LineSink* previous_ = nullptr;
};

}  // namespace quellor::log::testing

#endif  // QUELLOR_LOG_LOG_TESTING_H_
