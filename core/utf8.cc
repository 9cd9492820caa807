#include "core/utf8.h"

namespace quellor {

std::size_t DisplayWidth(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !IsUtf8Continuation(c);
  return n;
}

std::size_t CutAtCharacter(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  if (!IsUtf8Continuation(s[max])) return max;
  // The lead byte of the character that the cut falls into is at most three
  // bytes back; the character is split when it reaches past the cut.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    if (IsUtf8Continuation(s[max - back])) continue;
    const auto lead = static_cast<unsigned char>(s[max - back]);
    const std::size_t len = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return len > back ? max - back : max;
  }
  return max;
}

}  // namespace quellor
