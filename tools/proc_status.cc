/*
 * Turns the text of /proc/PID/status into a map of fields and reads single values out of it.
 * StatusOf reads the file and hands it to ParseStatus; ProcessUid goes through both and then
 * Field. Nothing is cached, so each StatusOf call reads the file again.
 */
#include "tools/proc_status.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/os/os.h"

namespace quellor::check {

StatusFields ParseStatus(std::string_view text) {
  StatusFields fields;
  for (std::string_view line : StrSplit(text, "\n")) {
    // The first colon ends the name, so a value may hold colons itself; a repeated name keeps its
    // last value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields[std::string(line.substr(0, colon))] = std::string(StripAsciiWhitespace(line.substr(colon + 1)));
  }
  return fields;
}

StatusFields StatusOf(pid_t pid) {
  std::string status;
  if (os::ReadFile(fmt::format("/proc/{}/status", pid), 1 << 16, &status)) return {};
  return ParseStatus(status);
}

std::string Field(const StatusFields& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

std::uint64_t HexField(const StatusFields& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return 0;
  std::uint64_t v = 0;
  for (char c : it->second) {
    if (!IsAsciiHexDigit(c)) return 0;
    // Four bits per digit, highest first: "80004" gives bits 19 and 2.
    v = (v << 4) | static_cast<std::uint64_t>(HexDigitValue(c));
  }
  return v;
}

std::optional<uid_t> ProcessUid(std::int64_t pid) {
  std::string uid = Field(StatusOf(static_cast<pid_t>(pid)), "Uid");
  std::uint64_t v = 0;
  // The first of the tab-separated ids is the real one: "1000\t0\t0\t0" gives 1000.
  if (uid.empty() || !ParseDecimal(uid.substr(0, uid.find_first_of(" \t")), &v)) return std::nullopt;
  return static_cast<uid_t>(v);
}

}  // namespace quellor::check
