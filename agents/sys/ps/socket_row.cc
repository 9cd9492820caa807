/*
 * Stores rows of the kernel's socket tables and decodes the hex addresses in them. Append copies a
 * line into the table's chunks and the row's views point into that copy, so rows, including those
 * SelectSockets returns, are valid only while the chunks live. parseAddrFromProc turns an address
 * column into an IP and port, which TcpAddrText prints.
 */
#include "agents/sys/ps/socket_row.h"

#include <algorithm>
#include <cstring>

#include "agents/sys/ps/table_lines.h"
#include "core/ascii.h"
#include "xnet/bind_str.h"

namespace quellor::ps {
namespace {

// Storage for kept rows grows in chunks of this size.
constexpr std::size_t kChunkSize = 16 * 1024;

}  // namespace

std::vector<std::string_view> SocketRow::Fields() const { return AllFields(line_); }

std::string_view SocketTable::Store(std::string_view line) {
  // A full chunk is left as it is and a new one added, so earlier views stay valid. A line longer
  // than 16384 bytes gets a chunk of exactly its size.
  if (line.size() > chunk_size_ - chunk_used_) {
    chunk_size_ = std::max(kChunkSize, line.size());
    chunks_.emplace_back(new char[chunk_size_]);
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  std::memcpy(at, line.data(), line.size());
  chunk_used_ += line.size();
  return {at, line.size()};
}

void SocketTable::Append(std::string_view line, std::span<const std::string_view, SocketRow::kMinFields> fields) {
  SocketRow row;
  row.line_ = Store(line);
  for (std::size_t i = 0; i < SocketRow::kMinFields; ++i) {
    // The fields must point into line: their offsets are carried over to the stored copy.
    row.fields_[i] = row.line_.substr(static_cast<std::size_t>(fields[i].data() - line.data()), fields[i].size());
  }
  rows_.push_back(row);
}

std::vector<SocketRow> SelectSockets(std::span<const SocketRow> rows, std::span<const Criterion> criteria) {
  std::vector<SocketRow> out;
  for (const SocketRow& row : rows) {
    bool ok = true;
    for (const Criterion& c : criteria) {
      // A column beyond the stored fields matches nothing, while an empty criteria list keeps
      // every row.
      if (c.column >= SocketRow::kMinFields || row.field(c.column) != c.text) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(row);
  }
  return out;
}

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
  // IPv6 is reversed per 32-bit word, not as a whole: ::1 ends in 01000000.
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
    // Checked after each digit, so a long port can't overflow.
    if (port > 0xFFFF) return std::nullopt;
  }
  return TcpAddr{*ip, static_cast<std::uint16_t>(port)};
}

std::string TcpAddrText(const TcpAddr& addr) { return xnet::FormatBindStr(addr.ip.Unmap(), addr.port); }

}  // namespace quellor::ps
