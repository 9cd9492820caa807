/*
 * Picks warnings out of the helper's log text. Both readers cut the log into lines and pass each
 * through SplitLogLine, which yields level and message as views into the log; lines that do not
 * have that form are skipped. What is kept is copied into strings, so the results do not depend on
 * the log's storage.
 */
#include "tools/helper_log.h"

#include "core/ascii.h"

namespace quellor::check {
namespace {

constexpr std::string_view kServingWithout = "Serving without sandbox layers this kernel lacks: ";

// A log line's level and message: "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] message".
bool SplitLogLine(std::string_view line, std::string_view* level, std::string_view* message) {
  // The blank matters: the program's tag opens the line with no blank before it, so the first
  // match is the level's bracket. The search for the end starts there for the same reason.
  const std::size_t open = line.find(" [");
  if (open == std::string_view::npos) return false;
  const std::size_t close = line.find("] ", open);
  if (close == std::string_view::npos) return false;
  *level = line.substr(open + 2, close - open - 2);
  std::string_view rest = line.substr(close + 2);
  if (rest.starts_with("pid[")) {
    const std::size_t end = rest.find("] ");
    // A pid tag that is never closed leaves an empty message, but the line still counts as split.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  *message = rest;
  return true;
}

}  // namespace

StartupLog ReadStartupLog(std::string_view log) {
  StartupLog out;
  for (std::string_view line : StrSplit(log, "\n")) {
    std::string_view level, message;
    if (!SplitLogLine(line, &level, &message) || (level != "WARN" && level != "ERROR")) continue;
    if (level == "WARN" && message.starts_with(kServingWithout)) {
      for (std::string_view layer : StrSplit(message.substr(kServingWithout.size()), ", ")) {
        out.missing_layers.emplace_back(layer);
      }
    } else if (message.find("ns/net") != std::string_view::npos) {
      // Reached by ERROR lines as well as WARN lines.
      out.namespace_lines.emplace_back(message);
    } else {
      out.other_warnings.emplace_back(message);
    }
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> UnreadableProcesses(std::string_view log) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (std::string_view line : StrSplit(log, "\n")) {
    std::string_view level, message;
    if (!SplitLogLine(line, &level, &message) || level != "WARN" || !message.starts_with("Error opening")) continue;
    if (message.find("Permission denied") == std::string_view::npos &&
        message.find("Operation not permitted") == std::string_view::npos) {
      continue;
    }
    const std::size_t at = message.find("/proc/");
    if (at == std::string_view::npos) continue;
    // Skips the 6 characters of "/proc/"; the id runs to the next slash, so "/proc/43/fd/" gives
    // 43. A line whose part there is not a decimal number is left out.
    std::string_view rest = message.substr(at + 6);
    std::uint64_t pid = 0;
    if (!ParseDecimal(rest.substr(0, rest.find('/')), &pid)) continue;
    // Log order, with no merging: a process named on two such lines appears twice.
    out.emplace_back(static_cast<std::int64_t>(pid), std::string(message));
  }
  return out;
}

}  // namespace quellor::check
