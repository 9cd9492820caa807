/*
 * Turns raw bytes and integers into text for log lines, error messages and JSON. The escapers walk
 * their input from the front and share DecodeRune, which says whether the next bytes form a valid
 * UTF-8 character and how long it is. Its result of 0 makes each caller consume exactly one byte,
 * so the walk moves forward on broken input and picks up again at the next byte. The functions
 * taking an output string append to it without clearing it, so pieces can be built up in one
 * buffer.
 */
#include "core/format.h"

#include <cstring>

#include "core/ascii.h"

namespace quellor {
namespace {

// Decodes one UTF-8 character at the front of s. Returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
std::size_t DecodeRune(std::string_view s, std::uint32_t* rune) {
  // The caller must pass a non-empty s, because the first byte is read before any length check.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t r;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds its low six bits: 0xC3 0xA9 starts with r = 3 and ends with (3
    // << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // The bound min rejects characters written with more bytes than they need: 0xC0 0x80 decodes to
  // 0, below the 0x80 that two bytes must reach.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

bool InRange(std::uint32_t r, std::uint32_t lo, std::uint32_t hi) { return r >= lo && r <= hi; }

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. Control, format, separator, private-use and non-characters are not.
bool IsPrintable(std::uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || InRange(r, 0x2000, 0x200F) || InRange(r, 0x2028, 0x202F) ||
      InRange(r, 0x205F, 0x206F) || r == 0x3000) {
    return false;
  }
  if (InRange(r, 0x0600, 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F ||
      r == 0x08E2 || r == 0x180E || r == 0xFEFF || InRange(r, 0xFFF9, 0xFFFB)) {
    return false;
  }
  // The mask test catches the last two code points of every plane, since only the low 16 bits
  // count: 0x1FFFF & 0xFFFE is 0xFFFE.
  if (InRange(r, 0xE000, 0xF8FF) || InRange(r, 0xFDD0, 0xFDEF) || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  if (r == 0x110BD || InRange(r, 0x1BCA0, 0x1BCA3) || InRange(r, 0x1D173, 0x1D17A) ||
      r == 0xE0001 || InRange(r, 0xE0020, 0xE007F) || r >= 0xF0000) {
    return false;
  }
  return true;
}

void AppendHexEscape(std::string* out, char kind, std::uint32_t v, int digits) {
  out->push_back('\\');
  out->push_back(kind);
  // Goes from the highest hex digit to the lowest, so leading zeros are kept: v = 0x85 with four
  // digits uses shifts 12, 8, 4, 0 and gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kLowerHexDigits[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  while (!s.empty()) {
    std::uint32_t r = 0;
    std::size_t n = DecodeRune(s, &r);
    if (n == 0) {
      // Only the first byte is escaped and dropped; the bytes after it are decoded afresh, so a
      // surrogate such as 0xED 0xA0 0x80 yields three \x escapes.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\a': out->append("\\a"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\v': out->append("\\v"); break;
      default:
        if (IsPrintable(r)) {
          out->append(s.substr(0, n));
        } else if (r < 0x80) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
    }
    s.remove_prefix(n);
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

std::string QuotePrefix(std::string_view s, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < max_chars && end < s.size(); ++chars) {
    std::uint32_t r;
    std::size_t n = DecodeRune(s.substr(end), &r);
    // The cut falls between characters, never inside a valid one, so Quote does not turn half a
    // character into \x escapes.
    end += n == 0 ? 1 : n;
  }
  return Quote(s.substr(0, end));
}

void AppendControlEscaped(std::string* out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::uint32_t r;
      std::size_t len = DecodeRune(s.substr(i), &r);
      if (len == 0) {  // not UTF-8: the byte alone
        out->append("\\x");
        out->push_back(kLowerHexDigits[b >> 4]);
        out->push_back(kLowerHexDigits[b & 0xF]);
        ++i;
      } else if (r <= 0x9F) {  // a C1 control, such as a terminal's CSI
        out->append("\\u00");
        out->push_back(kLowerHexDigits[r >> 4]);
        out->push_back(kLowerHexDigits[r & 0xF]);
        i += len;
      } else {
        out->append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    if (b >= 0x20 && b != 0x7F) {
      out->push_back(static_cast<char>(b));
      continue;
    }
    out->push_back('\\');
    switch (b) {
      case '\a': out->push_back('a'); break;
      case '\b': out->push_back('b'); break;
      case '\f': out->push_back('f'); break;
      case '\n': out->push_back('n'); break;
      case '\r': out->push_back('r'); break;
      case '\t': out->push_back('t'); break;
      case '\v': out->push_back('v'); break;
      default:
        out->push_back('x');
        out->push_back(kLowerHexDigits[b >> 4]);
        out->push_back(kLowerHexDigits[b & 0xF]);
    }
  }
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kLowerHexDigits[c >> 4]);
            out->push_back(kLowerHexDigits[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: copied when valid, else U+FFFD.
    std::uint32_t r;
    std::size_t len = DecodeRune(s.substr(i), &r);
    if (len == 0) {
      // One replacement per rejected byte, not per broken sequence: the overlong pair 0xC0 0xAF
      // becomes two.
      out->append("\\ufffd");
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

void AppendValue(std::string* out, std::int64_t v) { out->append(std::to_string(v)); }
void AppendValue(std::string* out, std::uint64_t v) { out->append(std::to_string(v)); }

}  // namespace quellor
