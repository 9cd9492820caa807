/*
 * Turns a uid into a user entry by scanning passwd text line by line. LookUpPasswdEntry reads the
 * file whole and hands the text to FindPasswdEntry, which splits each line, checks the name and
 * both ids, and copies out name and home only on a match. A malformed line is skipped without an
 * error, so it does not hide the entries after it.
 */
#include "core/os/passwd.h"

#include <array>

#include <fmt/format.h>

#include "core/os/os.h"

namespace quellor::os {
namespace {

constexpr std::uint64_t kMaxId = 4294967294u;  // (uid_t)-1 means "no user"

// Ten digits make at most 9999999999, which fits the 64-bit sum, so the range check can wait until
// after the loop. Leading zeros are accepted within the ten.
bool ParseId(std::string_view text, std::uint32_t* id) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > kMaxId) return false;
  *id = static_cast<std::uint32_t>(v);
  return true;
}

bool IsUsableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Splits line into exactly seven fields; false for any other count.
bool SplitFields(std::string_view line, std::array<std::string_view, 7>* fields) {
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = line.find(':', start);
    // Tested before the write, so an eighth field ends the split instead of running past the
    // array.
    if (n == fields->size()) return false;
    (*fields)[n++] = line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return n == fields->size();
}

}  // namespace

Result<PasswdEntry> FindPasswdEntry(std::string_view text, std::uint32_t uid) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '+' || line.front() == '-') continue;
    std::array<std::string_view, 7> f;
    if (!SplitFields(line, &f)) continue;
    PasswdEntry e;
    if (!IsUsableName(f[0]) || !ParseId(f[2], &e.uid) || !ParseId(f[3], &e.gid)) continue;
    if (e.uid != uid) continue;
    e.name = std::string(f[0]);
    e.home = std::string(f[5]);
    return e;
  }
  return Error(ErrorCode::kNotFound, fmt::format("no user with uid {}", uid));
}

Result<PasswdEntry> LookUpPasswdEntry(std::uint32_t uid, const std::string& path) {
  ReadFileOptions options;
  options.max_bytes = kPasswdFileLimit;
  options.refuse_longer = true;
  options.regular_only = true;
  Result<std::string> text = ReadFile(path, options);
  if (!text.ok()) return text.error();
  Result<PasswdEntry> entry = FindPasswdEntry(*text, uid);
  // A missing file is kNotFound as well, so the code alone does not tell it from an unknown uid.
  if (!entry.ok()) return WithContext(entry.error(), path);
  return entry;
}

}  // namespace quellor::os
