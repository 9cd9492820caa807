/*
 * Converts between the hexadecimal address text of socket tables and address bytes in network
 * order. Two decoders share the work: parseAddrFromProc takes digits of either case and a port of
 * varying length, while DecodeKernelProcAddr takes exactly what FormatProcAddr writes, so its
 * result can be turned back into the same text. In each of them bytes are reversed within a 32-bit
 * word and the words keep their order.
 */
#include "agents/sys/ps/proc_addr.h"

#include <algorithm>
#include <array>

#include "core/ascii.h"
#include "xnet/bind_str.h"

namespace quellor::ps {
namespace {

// The value of an upper-case hexadecimal digit, -1 for anything else.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void reverseBytes(std::span<std::uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

std::optional<xnet::IP> parseIPFromProc(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    int hi = HexDigitValue(hex[2 * i]);
    int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (hex.size() == 8) {
    reverseBytes(std::span<std::uint8_t>(b.data(), 4));
    return xnet::IP::V4(std::span<const std::uint8_t, 4>(b.data(), 4));
  }
  // Each word is reversed on its own; reversing all 16 bytes at once would also swap the words.
  for (std::size_t word = 0; word < 4; ++word) reverseBytes(std::span<std::uint8_t>(b.data() + 4 * word, 4));
  return xnet::IP::V6(b);
}

std::optional<TcpAddr> parseAddrFromProc(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto ip = parseIPFromProc(text.substr(0, colon));
  if (!ip) return std::nullopt;
  std::string_view port_hex = text.substr(colon + 1);
  if (port_hex.empty()) return std::nullopt;
  unsigned port = 0;
  for (char c : port_hex) {
    int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<unsigned>(d);
    // Checked after each digit, so port stays below 0x100000 and cannot overflow however long the
    // text is. The value is limited, not the digit count: 0000000050 gives 80 and 10000 is
    // refused.
    if (port > 0xFFFF) return std::nullopt;
  }
  return TcpAddr{*ip, static_cast<std::uint16_t>(port)};
}

// Only the text is unmapped; addr itself keeps its 16 bytes.
std::string TcpAddrText(const TcpAddr& addr) { return xnet::FormatBindStr(addr.ip.Unmap(), addr.port); }

std::size_t FormatProcAddr(std::span<const std::uint8_t> addr, std::uint16_t port,
                           std::span<char, kMaxProcAddrText> out) {
  // Each word's bytes from its last to its first: the reverse of
  // parseIPFromProc.
  std::size_t n = 0;
  for (std::size_t word = 0; word + 4 <= addr.size(); word += 4) {
    for (std::size_t i = 4; i-- > 0;) {
      out[n++] = kUpperHexDigits[addr[word + i] >> 4];
      out[n++] = kUpperHexDigits[addr[word + i] & 0xF];
    }
  }
  out[n++] = ':';
  for (int shift = 12; shift >= 0; shift -= 4) out[n++] = kUpperHexDigits[(port >> shift) & 0xF];
  return n;
}

std::size_t DecodeKernelProcAddr(std::string_view text, std::span<std::uint8_t, 16> addr, std::uint16_t* port) {
  std::size_t bytes;
  // 13 is 8 + 1 + 4 characters and 37 is 32 + 1 + 4. Fixing the length first keeps the indexes
  // below inside text and leaves exactly four port digits, so p fits 16 bits.
  if (text.size() == 13) {
    bytes = 4;
  } else if (text.size() == 37) {
    bytes = 16;
  } else {
    return 0;
  }
  if (text[2 * bytes] != ':') return 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const int hi = UpperHexValue(text[2 * i]);
    const int lo = UpperHexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    // Byte i of the text is byte 3 - i % 4 of its word.
    addr[i / 4 * 4 + 3 - i % 4] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  unsigned p = 0;
  for (std::size_t i = 2 * bytes + 1; i < text.size(); ++i) {
    const int d = UpperHexValue(text[i]);
    // addr has been filled by now although the call fails, so a caller must not use it after a 0;
    // *port is written only on success.
    if (d < 0) return 0;
    p = p << 4 | static_cast<unsigned>(d);
  }
  *port = static_cast<std::uint16_t>(p);
  return bytes;
}

}  // namespace quellor::ps
