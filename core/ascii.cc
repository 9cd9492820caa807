/*
 * Scans and converts text byte by byte. The trimming and splitting functions return views into the
 * caller's text, which must outlive them, while the case and percent conversions build new
 * strings. Both decimal parsers share one digit loop and differ in the limit they pass it.
 */
#include "core/ascii.h"

#include <limits>

namespace quellor {

bool IsAllHexDigits(std::string_view s) {
  for (char c : s) {
    if (!IsAsciiHexDigit(c)) return false;
  }
  return true;
}

std::string_view StripLeadingAsciiWhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view StripTrailingAsciiWhitespace(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && IsAsciiSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view StripAsciiWhitespace(std::string_view s) {
  return StripTrailingAsciiWhitespace(StripLeadingAsciiWhitespace(s));
}

std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// sep must not be empty: find would return 0 each time, nothing would be removed, and the loop
// would not end.
std::vector<std::string_view> StrSplit(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = s.find(sep);
    // Without a further separator, at is npos and substr yields the whole rest, possibly empty.
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + sep.size());
  }
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    // char may be signed, and a negative value would index outside the digit table. As unsigned,
    // 0xC3 gives 12 and 3, hence "%C3".
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kUpperHexDigits[b >> 4]);
    out.push_back(kUpperHexDigits[b & 0xF]);
  }
  return out;
}

namespace {

bool ParseDigits(std::string_view s, std::uint64_t limit, std::uint64_t* out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing; limit must be at least 9. For the largest
    // 64-bit limit and v = 1844674407370955161, d = 5 passes and d = 6 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  return ParseDigits(s, std::numeric_limits<std::uint64_t>::max(), out);
}

bool ParseSignedDecimal(std::string_view s, std::int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative range reaches one further, to 2^63. Negating the unsigned v below avoids the
  // signed overflow that this magnitude would cause.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  if (!ParseDigits(s, limit, &v)) return false;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace quellor
