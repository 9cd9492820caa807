/*
 * Parses version strings into three numbers and compares them as zero-padded text. NewGeneric
 * accepts loose input and normalises it to three parts, the form that Padded and Compare rely on.
 */
#include "core/version/version.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "core/ascii.h"

namespace quellor::version {
namespace {

// Four digits at most, matching the default width in Padded, so that text order equals numeric
// order.
constexpr std::uint64_t kMaxNumber = 9999;

Error Invalid(std::string_view text) {
  return Error(ErrorCode::kInvalid, fmt::format("invalid version string '{}'", text));
}

// A piece of digits only, 0 to 9999 (leading zeros allowed).
bool ParseNumber(std::string_view piece, int* out) {
  std::uint64_t v = 0;
  if (!ParseDecimal(piece, &v) || v > kMaxNumber) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// False for digits and for the dot; the negation covers both.
bool NonDigitOrDot(char c) { return !(IsAsciiDigit(c) || c == '.'); }

// Reads up to the first other character: "1.20rc1" keeps "1.20" and gives 1, 20, 0. Missing parts
// stay 0, and a fourth part is ignored unchecked.
Result<Triple> ToArrGeneric(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !NonDigitOrDot(text[end])) ++end;
  std::string_view kept = text.substr(0, end);
  std::vector<std::string_view> pieces = StrSplit(kept, ".");
  Triple t{0, 0, 0};
  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
    if (!ParseNumber(pieces[i], &t[i])) return Invalid(kept);
  }
  return t;
}

Result<Triple> ToArr(std::string_view text) {
  std::vector<std::string_view> pieces = StrSplit(text, ".");
  if (pieces.size() != 3) return Invalid(text);
  Triple t{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!ParseNumber(pieces[i], &t[i])) return Invalid(text);
  }
  return t;
}

// Rebuilding from numbers drops leading zeros: "01.2" becomes "1.2.0".
Result<Version> NewGeneric(std::string_view text) {
  Result<Triple> t = ToArrGeneric(text);
  if (!t.ok()) return t.error();
  return Version(fmt::format("{}.{}.{}", (*t)[0], (*t)[1], (*t)[2]));
}

std::string Padded(const Version& version, std::optional<int> width) {
  int w = width && *width >= 1 ? *width : 4;
  // Only ever given three-part versions; anything else pads as 0.0.0.
  Triple t = ToArr(version.String()).value_or(Triple{0, 0, 0});
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", t[0], w, t[1], w, t[2], w);
}

// 1.10.0 pads to 0001.0010.0000 and ranks above 0001.0009.0000, whereas the unpadded text would
// put 1.9.0 higher.
int Compare(const Version& a, const Version& b) {
  int c = Padded(a).compare(Padded(b));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace quellor::version
