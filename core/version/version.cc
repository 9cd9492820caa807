#include "core/version/version.h"

#include <fmt/format.h>

#include <vector>

namespace quellor::version {
namespace {

constexpr int kMaxNumber = 9999;

Error Invalid(std::string_view text) { return Error(fmt::format("invalid version string '{}'", text)); }

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto dot = s.find('.');
    pieces.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    s.remove_prefix(dot + 1);
  }
}

// A piece of digits only, 0 to 9999 (leading zeros allowed).
bool ParseNumber(std::string_view piece, int* out) {
  if (piece.empty()) return false;
  int v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > kMaxNumber) return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool nonDigitOrDot(char c) { return !((c >= '0' && c <= '9') || c == '.'); }

Error toArrGeneric(std::string_view text, Triple* out) {
  std::size_t end = 0;
  while (end < text.size() && !nonDigitOrDot(text[end])) ++end;
  std::string_view kept = text.substr(0, end);
  auto pieces = SplitDots(kept);
  Triple t{0, 0, 0};
  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
    if (!ParseNumber(pieces[i], &t[i])) return Invalid(kept);
  }
  *out = t;
  return Error();
}

Error toArr(std::string_view text, Triple* out) {
  auto pieces = SplitDots(text);
  if (pieces.size() != 3) return Invalid(text);
  Triple t{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!ParseNumber(pieces[i], &t[i])) return Invalid(text);
  }
  *out = t;
  return Error();
}

Error NewGeneric(std::string_view text, Version* out) {
  Triple t;
  if (Error err = toArrGeneric(text, &t)) return err;
  *out = Version(fmt::format("{}.{}.{}", t[0], t[1], t[2]));
  return Error();
}

std::string Padded(const Version& version, std::optional<int> width) {
  int w = width && *width >= 1 ? *width : 4;
  Triple t{0, 0, 0};
  (void)toArr(version.String(), &t);  // only ever given three-part versions
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", t[0], w, t[1], w, t[2], w);
}

int Compare(const Version& a, const Version& b) {
  int c = Padded(a).compare(Padded(b));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace quellor::version
