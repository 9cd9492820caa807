// ASCII text helpers: character classes, hexadecimal digits, white-space
// trimming, case folding, splitting, percent-encoding and plain decimal
// numbers. They look at bytes only and never
// depend on the locale; bytes from 0x80 up are never letters, digits or
// white space.
#ifndef QUELLOR_CORE_ASCII_H_
#define QUELLOR_CORE_ASCII_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellor {

// Blank, tab, line feed, carriage return, vertical tab, form feed.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The value of a hexadecimal digit of either case, 0 to 15; -1 for any other
// byte.
inline int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The digits of base 16, for v from 0 to 15: kLowerHexDigits[v] ("0" to "f")
// or kUpperHexDigits[v] ("0" to "F").
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when every byte of s is a hexadecimal digit (also for an empty s).
bool IsAllHexDigits(std::string_view s);

// s without leading, trailing, or both kinds of white space (IsAsciiSpace).
std::string_view StripLeadingAsciiWhitespace(std::string_view s);
std::string_view StripTrailingAsciiWhitespace(std::string_view s);
std::string_view StripAsciiWhitespace(std::string_view s);

// s with A-Z turned into a-z; every other byte unchanged.
std::string AsciiStrToLower(std::string_view s);
// True when a and b are equal once A-Z are folded to a-z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The pieces of s between occurrences of sep (not empty), in order: "a,b,"
// split at "," gives "a", "b" and "". An empty s gives one empty piece. The
// pieces point into s.
std::vector<std::string_view> StrSplit(std::string_view s, std::string_view sep);

// s with every byte percent-encoded ("%2F", upper-case digits) except the
// unreserved characters A-Z, a-z, 0-9, "-", "_", "." and "~", and the bytes
// in keep: the encoding of form values and of URI paths (keep "/").
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// Parses s as a decimal number: digits only (no sign, no blanks), fitting in
// 64 bits. Returns false otherwise and leaves *out alone.
bool ParseDecimal(std::string_view s, std::uint64_t* out);
// The same with an optional leading "+" or "-", fitting in a signed 64 bits.
bool ParseSignedDecimal(std::string_view s, std::int64_t* out);

}  // namespace quellor

#endif  // QUELLOR_CORE_ASCII_H_
