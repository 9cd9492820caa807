/*
 * Converts IP addresses between text and network-order bytes. ParseIP sends text with a colon to
 * ParseV6 and other text to ParseV4, which ParseV6 also uses for a dotted tail; both fill a buffer
 * that ParseIP turns into an IP only on success. AppendIPText goes the other way and chooses the
 * form by the stored size.
 */
#include "xnet/ip.h"

#include <algorithm>

#include "core/ascii.h"

namespace quellor::xnet {
namespace {

// Four decimal fields 0..255, leading zeros allowed.
bool ParseV4(std::string_view s, std::uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && IsAsciiDigit(s[n])) {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      // Testing after each digit keeps v at 2559 or less, so a long field cannot overflow, yet any
      // number of leading zeros passes.
      if (v > 255) return false;
      ++n;
    }
    // Refuses an empty field, as in "1..2.3".
    if (n == 0) return false;
    out[field] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Collects the groups from left to right, notes where "::" stood, and spreads them out at the end.
// out is written only once the whole text is accepted.
bool ParseV6(std::string_view s, std::uint8_t* out) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;    // groups written
  int gap_at = -1;  // group index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap_at = 0;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    // A dotted IPv4 tail takes the last 32 bits.
    auto next_colon = s.find(':');
    std::string_view piece = s.substr(0, next_colon);
    if (piece.find('.') != std::string_view::npos) {
      // The tail must be the last piece and fills two groups, so at most six may come before it.
      if (next_colon != std::string_view::npos || count > 6) return false;
      std::uint8_t v4[4];
      if (!ParseV4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      s = {};
      break;
    }
    // The count test keeps a ninth group from being written past the array; the empty piece
    // catches ":::".
    if (piece.empty() || piece.size() > 4 || count == 8) return false;
    unsigned v = 0;
    for (char c : piece) {
      int h = HexDigitValue(c);
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(v);
    if (next_colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(next_colon + 1);
    if (!s.empty() && s[0] == ':') {
      if (gap_at >= 0) return false;  // a second "::"
      gap_at = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing ":"
    }
  }
  if (gap_at >= 0) {
    if (count > 7) return false;  // "::" stands for at least one zero group
    int tail = count - gap_at;
    // Moves the groups after the gap to the end, back to front because the ranges can overlap. For
    // "1::2:3", count is 3 and gap_at 1, so groups 1 and 2 go to 6 and 7, and the fill clears 1 to
    // 5, old copies included.
    std::move_backward(groups.begin() + gap_at, groups.begin() + count, groups.end());
    std::fill(groups.begin() + gap_at, groups.end() - tail, 0);
  } else if (count != 8) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return true;
}

void AppendDecimal(std::string* out, unsigned v) {
  char buf[4];
  int n = 0;
  // Digits come out lowest first and are pushed in reverse; the body runs at least once so that 0
  // prints as "0".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->push_back(buf[--n]);
}

}  // namespace

IP IP::V4(std::span<const std::uint8_t, 4> bytes) {
  IP ip;
  // The other twelve bytes stay zero, which operator== relies on because it compares the whole
  // array.
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = 4;
  return ip;
}

IP IP::V6(std::span<const std::uint8_t, 16> bytes) {
  IP ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = 16;
  return ip;
}

bool IP::IsV4Mapped() const {
  if (size_ != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IP IP::Unmap() const {
  if (!IsV4Mapped()) return *this;
  return V4(std::span<const std::uint8_t, 4>(bytes_.data() + 12, 4));
}

std::optional<IP> ParseIP(std::string_view text) {
  std::array<std::uint8_t, 16> b{};
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, b.data())) return std::nullopt;
    return IP::V4(std::span<const std::uint8_t, 4>(b.data(), 4));
  }
  if (!ParseV6(text, b.data())) return std::nullopt;
  return IP::V6(b);
}

void AppendIPText(std::string* out, const IP& ip) {
  auto b = ip.bytes();
  if (b.size() == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out->push_back('.');
      AppendDecimal(out, b[i]);
    }
    return;
  }
  // A default-constructed IP has size 0 and adds no text.
  if (b.size() != 16) return;
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups; the first of equal runs.
  int best_at = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Since best_len starts at 1 and the comparison is strict, a lone zero group never qualifies
    // and a later run of equal length does not replace the first.
    if (j - i > best_len) best_at = i, best_len = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_at) {
      out->append("::");
      // The loop's own increment then lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    // "::" already supplies the colon for the group after it: in 2001:db8::1 the run starts at 2
    // with length 5, so group 7 adds none.
    if (i > 0 && i != best_at + best_len) out->push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nib = g[i] >> shift & 0xf;
      // Skips leading zero digits but always writes the last one, so 0x0a00 gives "a00" and a zero
      // group gives "0".
      if (nib != 0 || started || shift == 0) {
        out->push_back(kLowerHexDigits[nib]);
        started = true;
      }
    }
  }
}

std::string IPText(const IP& ip) {
  std::string s;
  AppendIPText(&s, ip);
  return s;
}

}  // namespace quellor::xnet
