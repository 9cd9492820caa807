// A row of the kernel's TCP socket tables and its local address: the row
// keeps its fields as views into storage owned by its table, so a table costs
// memory for the rows it keeps, not for the lines it reads past; rows are
// selected by column text; column 1 decodes into an address.
//
// The columns that matter: 1 local address ("0100007F:0CEA"), 3 state ("0A"
// is listening), 9 socket inode.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_ROW_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_ROW_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/ip.h"

namespace quellor::ps {

inline constexpr std::size_t kColumnLocalAddress = 1;
inline constexpr std::size_t kColumnRemoteAddress = 2;
inline constexpr std::size_t kColumnState = 3;
inline constexpr std::size_t kColumnUid = 7;
inline constexpr std::size_t kColumnInode = 9;
inline constexpr std::string_view kStateListen = "0A";

// One data line of a table: at least ten fields. Views stay valid while the
// table the row came from lives.
class SocketRow {
 public:
  static constexpr std::size_t kMinFields = 10;

  // Field i, for i below 10.
  std::string_view field(std::size_t i) const { return fields_[i]; }
  // The line without surrounding white space.
  std::string_view line() const { return line_; }
  // All fields of the line.
  std::vector<std::string_view> Fields() const;

 private:
  friend class SocketTable;
  std::string_view line_;
  std::array<std::string_view, kMinFields> fields_;
};

// Rows in file order, with the storage their views point into.
class SocketTable {
 public:
  SocketTable() = default;
  SocketTable(SocketTable&&) = default;
  SocketTable& operator=(SocketTable&&) = default;

  const std::vector<SocketRow>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Copies a stripped line whose first ten fields are given into the table.
  void Append(std::string_view line, std::span<const std::string_view, SocketRow::kMinFields> fields);

 private:
  std::string_view Store(std::string_view line);

  std::vector<SocketRow> rows_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = 0;
  std::size_t chunk_size_ = 0;
};

// A selection criterion: the field at column (0 to 9) equals text.
struct Criterion {
  std::size_t column;
  std::string_view text;
};
// The rows of rows that satisfy every criterion, in input order. The result
// borrows from the table the rows came from.
std::vector<SocketRow> SelectSockets(std::span<const SocketRow> rows, std::span<const Criterion> criteria);

// A decoded local address.
struct TcpAddr {
  xnet::IP ip;
  std::uint16_t port = 0;
};
// "127.0.0.1:8080" for IPv4 and IPv4-mapped addresses, "[::1]:8080" otherwise.
std::string TcpAddrText(const TcpAddr& addr);

// Decodes a column-1 field: hexadecimal address, ":", hexadecimal port.
std::optional<TcpAddr> parseAddrFromProc(std::string_view text);
// Decodes the hexadecimal address of a table: 8 digits (IPv4) or 32 digits
// (IPv6), each 32-bit word least significant byte first.
std::optional<xnet::IP> parseIPFromProc(std::string_view hex);
// Reverses bytes in place.
void reverseBytes(std::span<std::uint8_t> bytes);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_ROW_H_
