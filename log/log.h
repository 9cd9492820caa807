// The process-wide levelled log on standard error.
//
// A line is written only when its level is at or below the current level; the
// gate is tested before anything is formatted. Each line is
//
//   <prefix><yyyy/mm/dd> <hh:mm:ss> [<file>:<line>: ][LEVEL] pid[<pid>] <message>\n
//
// where the file position appears only at level SOURCE and "pid[...]" only
// while the current level is INFO or above. A line goes to standard error in
// one write, and a record is always one line: in the message, line feeds,
// carriage returns and every other control (C0, DEL, C1) and bytes that are
// not valid UTF-8 are written escaped ("\n", "\x1b", "\u009b", "\xff"); a
// line feed that ends the message is the line's own end. Messages without
// such bytes are written as they are.
//
// The f-forms format with fmt ("{}" placeholders); the ln-forms join the
// default text forms of their values with single blanks; Fatal joins them
// with a blank only between two values that are both not texts. Fatal and
// Fatalln end the process with status 1, also when their line is gated off.
//
//   log::Warnf("Decoding failed: {}", err);
//   log::Warnln("Error opening ", dir, ":", err);
#ifndef QUELLOR_LOG_LOG_H_
#define QUELLOR_LOG_LOG_H_

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/format.h"

namespace quellor::log {

enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// The level's name: "DISABLED", "FATAL", ..., "SOURCE".
std::string_view LevelName(LogLevel level);

// A LogLevel's default text form is its name.
using quellor::AppendValue;
inline void AppendValue(std::string* out, LogLevel level) { out->append(LevelName(level)); }

// Sets the current level, clamped to DISABLED..SOURCE. SOURCE stores DEBUG and
// turns on the source position in every line; any other level turns it off.
void SetLevel(int level);
inline void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }
// Sets the text written at the very start of every line.
void SetLinePrefix(std::string_view prefix);
// The current level, read without a lock.
LogLevel CurrentLevel();

// Where finished lines go. Without a sink each line goes to standard error in
// one write; tests (log/log_testing.h) install their own.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Takes one whole line, its line feed included. Called under the writer's
  // lock, one line at a time.
  virtual void WriteLine(std::string_view line) = 0;
};
// Sends every later line to sink (not owned; it must outlive its use), or
// back to standard error with nullptr. Returns the sink that was in place.
LineSink* SetLineSink(LineSink* sink);

// Where records go instead of becoming lines: a process that hands its
// records to another process's log installs one. While one is installed, a
// record that passes the gate is given to it as its level and message, and
// no line is made; the message is the one the line would carry, before
// escaping, without the line feed that ends it.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Called under the writer's lock, one record at a time.
  virtual void WriteRecord(LogLevel level, std::string_view message) = 0;
};
// Sends every later record to sink (not owned; it must outlive its use), or
// back to the line writer with nullptr. Returns the sink that was in place.
RecordSink* SetRecordSink(RecordSink* sink);

namespace internal {

extern std::atomic<int> g_level;

// Where a log call stands. Filled by compiler builtins at the call site
// (available in every compiler we build with, unlike std::source_location).
struct SourceLocation {
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file;
  int line;
};

inline bool Enabled(LogLevel level) {
  return g_level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

// Writes one line with the message text; adds the level tag and header.
void WriteLine(LogLevel level, const SourceLocation& loc, std::string_view message);
// A per-thread buffer for building messages, reused from line to line.
std::string& MessageBuffer();
[[noreturn]] void ExitFatal();

// A format string that also remembers where the log call stands.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, SourceLocation l = SourceLocation::Current())
      : str(s), loc(l) {}
  fmt::format_string<Args...> str;
  SourceLocation loc;
};

// The first value of a joined log call, type-erased, with the call's position.
struct FirstValue {
  template <typename T>
  FirstValue(const T& v, SourceLocation l = SourceLocation::Current())
      : ptr(&v), append(&AppendErased<T>), is_text(kIsText<T>), loc(l) {}

  template <typename T>
  static void AppendErased(std::string* out, const void* p) {
    AppendValue(out, *static_cast<const T*>(p));
  }

  const void* ptr;
  void (*append)(std::string*, const void*);
  bool is_text;
  SourceLocation loc;
};

template <typename... Args>
void WriteFormatted(LogLevel level, const FormatAt<Args...>& f, const Args&... args) {
  std::string& msg = MessageBuffer();
  msg.clear();
  fmt::vformat_to(std::back_inserter(msg), fmt::string_view(f.str), fmt::make_format_args(args...));
  WriteLine(level, f.loc, msg);
}

// Joined form: single blanks between all values.
template <typename... Args>
void WriteJoined(LogLevel level, const FirstValue& first, const Args&... rest) {
  std::string& msg = MessageBuffer();
  msg.clear();
  first.append(&msg, first.ptr);
  ((msg.push_back(' '), AppendValue(&msg, rest)), ...);
  msg.push_back('\n');
  WriteLine(level, first.loc, msg);
}

// Plain form: a blank only between two neighbours that are both not texts.
template <typename... Args>
void WritePlain(LogLevel level, const FirstValue& first, const Args&... rest) {
  std::string& msg = MessageBuffer();
  msg.clear();
  first.append(&msg, first.ptr);
  bool prev_text = first.is_text;
  auto add = [&](const auto& v) {
    constexpr bool text = kIsText<std::remove_cvref_t<decltype(v)>>;
    if (!prev_text && !text) msg.push_back(' ');
    AppendValue(&msg, v);
    prev_text = text;
  };
  (add(rest), ...);
  (void)add;
  WriteLine(level, first.loc, msg);
}

}  // namespace internal

template <typename... Args>
void Debugf(internal::FormatAt<std::type_identity_t<Args>...> f, const Args&... args) {
  if (internal::Enabled(LogLevel::kDebug)) internal::WriteFormatted(LogLevel::kDebug, f, args...);
}

template <typename... Args>
void Warnf(internal::FormatAt<std::type_identity_t<Args>...> f, const Args&... args) {
  if (internal::Enabled(LogLevel::kWarn)) internal::WriteFormatted(LogLevel::kWarn, f, args...);
}

template <typename... Args>
void Debugln(internal::FirstValue first, const Args&... rest) {
  if (internal::Enabled(LogLevel::kDebug)) internal::WriteJoined(LogLevel::kDebug, first, rest...);
}

template <typename... Args>
void Warnln(internal::FirstValue first, const Args&... rest) {
  if (internal::Enabled(LogLevel::kWarn)) internal::WriteJoined(LogLevel::kWarn, first, rest...);
}

template <typename... Args>
void Writeln(LogLevel level, internal::FirstValue first, const Args&... rest) {
  if (internal::Enabled(level)) internal::WriteJoined(level, first, rest...);
}

template <typename... Args>
[[noreturn]] void Fatal(internal::FirstValue first, const Args&... rest) {
  if (internal::Enabled(LogLevel::kFatal)) internal::WritePlain(LogLevel::kFatal, first, rest...);
  internal::ExitFatal();
}

template <typename... Args>
[[noreturn]] void Fatalln(internal::FirstValue first, const Args&... rest) {
  if (internal::Enabled(LogLevel::kFatal)) internal::WriteJoined(LogLevel::kFatal, first, rest...);
  internal::ExitFatal();
}

}  // namespace quellor::log

#endif  // QUELLOR_LOG_LOG_H_
