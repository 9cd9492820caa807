/*
 * Turns log records into finished lines and delivers each to a sink or to standard error. The
 * level gate is an atomic that callers read without a lock; prefix, sinks and source flag live in
 * one writer behind its mutex. A message is built in a per-thread buffer, then WriteLine takes the
 * mutex and hands the record to a record sink, or formats and escapes it into the shared line
 * buffer.
 */
#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quellor::log {
namespace internal {

// Never holds kSource: SetLevel stores kDebug in its place and keeps the difference in
// source_position.
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

}  // namespace internal

namespace {

// The line writer: destination standard error, one buffer for all lines.
struct LineWriter {
  // Guards every field below, line included.
  std::mutex mu;
  std::string prefix;
  bool source_position = false;
  LineSink* sink = nullptr;  // null: standard error
  RecordSink* records = nullptr;  // null: records become lines
  std::string line;
};

// Built on first use, so logging also works during static initialization.
LineWriter& Writer() {
  static LineWriter* writer = new LineWriter;  // never destroyed: logging may run during exit
  return *writer;
}

// Serializes SetLevel calls, so the flag and the level stored always come from the same call.
// Taken before the writer's mutex.
std::mutex& LogLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void AppendTwoDigits(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024/03".
void AppendHeader(std::string* out, const std::string& prefix) {
  out->append(prefix);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16];
  std::snprintf(date, sizeof date, "%04d/", tm.tm_year + 1900);
  out->append(date);
  AppendTwoDigits(out, tm.tm_mon + 1);
  out->push_back('/');
  AppendTwoDigits(out, tm.tm_mday);
  out->push_back(' ');
  AppendTwoDigits(out, tm.tm_hour);
  out->push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out->push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
  out->push_back(' ');
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  // As unsigned, a negative level becomes huge, so one comparison rejects both ends.
  auto i = static_cast<unsigned>(level);
  return i < 8 ? kNames[i] : std::string_view("UNKNOWN");
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> lock(LogLock());
  // SetLevel(12) clamps to 7, turns positions on and stores 6.
  bool source = level == static_cast<int>(LogLevel::kSource);
  {
    std::lock_guard<std::mutex> wlock(Writer().mu);
    Writer().source_position = source;
  }
  internal::g_level.store(source ? static_cast<int>(LogLevel::kDebug) : level, std::memory_order_relaxed);
}

void SetLinePrefix(std::string_view prefix) {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  w.prefix.assign(prefix);
}

// Because of the lock, no line is still being written to the old sink once this returns.
LineSink* SetLineSink(LineSink* sink) {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  LineSink* before = w.sink;
  w.sink = sink;
  return before;
}

RecordSink* SetRecordSink(RecordSink* sink) {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  RecordSink* before = w.records;
  w.records = sink;
  return before;
}

LogLevel CurrentLevel() {
  return static_cast<LogLevel>(internal::g_level.load(std::memory_order_relaxed));
}

namespace internal {

std::string& MessageBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// The mutex is held through delivery, which keeps lines of different threads apart; a sink must
// therefore not log or change the writer's settings from its callback, as the mutex is not
// recursive.
void WriteLine(LogLevel level, const SourceLocation& loc, std::string_view message) {
  const bool with_pid = Enabled(LogLevel::kInfo);
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  // A line feed that ends the message is the record's own end.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // A record sink takes precedence over a line sink and gets the message unescaped.
  if (w.records != nullptr) {
    w.records->WriteRecord(level, message);
    return;
  }
  std::string& line = w.line;
  line.clear();
  AppendHeader(&line, w.prefix);
  if (w.source_position) {
    std::string_view file = loc.file != nullptr ? loc.file : "";
    int lineno = loc.line;
    if (file.empty()) {
      file = "???";
      lineno = 0;
    }
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file).push_back(':');
    line.append(std::to_string(lineno)).append(": ");
  }
  line.push_back('[');
  line.append(LevelName(level));
  line.append("] ");
  if (with_pid) {
    line.append("pid[").append(std::to_string(::getpid())).append("] ");
  }
  // One record, one line: every control, and every byte that is not UTF-8,
  // is written escaped, so no message can start a line of its own or reach a
  // terminal as a control sequence.
  AppendControlEscaped(&line, message);
  // Added after the escaping, which would have turned it into the two characters "\n".
  line.push_back('\n');
  if (w.sink != nullptr) {
    w.sink->WriteLine(line);
    return;
  }
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Skips exit handlers and static destructors; the line already went out through write(), so no
// stdio flush is needed for it.
void ExitFatal() { ::_exit(1); }

}  // namespace internal
}  // namespace quellor::log
