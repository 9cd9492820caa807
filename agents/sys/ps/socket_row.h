// A row of the kernel's TCP socket tables, kept as numbers: the local
// address and port, the state, the owner's uid and the socket's inode, the
// columns by which a socket descriptor is matched and rows of one socket are
// told (listen_index.h). A row is made straight from a table line as it is
// read, or from a socket that the socket diagnostics reported; text is made
// from it only for what an answer or a log line shows, and is then the text
// the kernel's table shows.
//
// The columns that matter: 1 local address ("0100007F:0CEA"), 2 remote
// address, 3 state ("0A" is listening), 7 uid, 9 socket inode.
//
// A column whose text is the kernel's own form of its number (upper-case
// hexadecimal of the kernel's width, decimal without leading zeros) is kept
// as that number: two such texts are equal exactly when their numbers are.
// A row with any of these columns in another form (which the kernel never
// writes) keeps its line as well, and that column is compared as text, so
// that every comparison gives what comparing the texts gives.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_ROW_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_ROW_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/proc_addr.h"

namespace quellor::ps {

inline constexpr std::size_t kColumnLocalAddress = 1;
inline constexpr std::size_t kColumnRemoteAddress = 2;
inline constexpr std::size_t kColumnState = 3;
inline constexpr std::size_t kColumnUid = 7;
inline constexpr std::size_t kColumnInode = 9;
inline constexpr std::string_view kStateListen = "0A";
inline constexpr std::uint8_t kTcpListen = 0x0A;

// The columns that stay the same in every row of one listening socket, the
// inode first (listen_index.h).
inline constexpr std::array<std::size_t, 5> kSocketColumns = {kColumnInode, kColumnLocalAddress, kColumnRemoteAddress,
                                                              kColumnState, kColumnUid};

// A table line kept with its row: the stripped line and its first ten
// fields, views into the storage of the table the row belongs to.
struct RowText {
  std::string_view line;
  std::array<std::string_view, 10> fields;
};

// The number of a decimal text as the kernel writes one: digits only, no
// leading zero (but in "0"), within 64 bits; nothing for any other text.
std::optional<std::uint64_t> KernelDecimal(std::string_view text);

class SocketRow {
 public:
  static constexpr std::size_t kMinFields = 10;

  // The row of a table line's first ten fields (text is null) or of a line
  // kept as text. Needs the line (NeedsText) when one of the columns above
  // is not in the kernel's form.
  static SocketRow OfFields(std::span<const std::string_view, kMinFields> fields);
  // The row of a listening socket that the socket diagnostics reported, as
  // the kernel's table would show it in slot: address (4 or 16 bytes in
  // network order), port, owner and inode; no queues, no timers.
  static SocketRow Dumped(std::span<const std::uint8_t> addr, std::uint16_t port, std::uint32_t uid,
                          std::uint64_t inode, std::uint32_t slot);

  // Whether the row cannot stand without its line.
  bool NeedsText() const { return exact_ != kAllExact; }
  // The line the row was read from, when it was kept (else empty).
  std::string_view line() const { return text_ != nullptr ? text_->line : std::string_view(); }
  const RowText* text() const { return text_; }
  void set_text(const RowText* text) { text_ = text; }

  // The decoded local address; nothing when column 1 does not decode.
  std::optional<TcpAddr> local() const;
  // Whether column 9 is the decimal of inode(), so that a descriptor of that
  // inode matches the row.
  bool has_inode() const { return (exact_ & Bit(kColumnInode)) != 0; }
  std::uint64_t inode() const { return inode_; }

  // Whether the text of column i (0 to 9) is known: always for a kept line
  // and for a socket of the diagnostics; for a row read for its listening
  // part without its line, the columns above only.
  bool Knows(std::size_t i) const;
  // The text of column i as the table shows it; empty when not Knows(i).
  std::string Field(std::size_t i) const;
  // Every field of the line: those of a kept line, the ten of a socket of
  // the diagnostics, else the ten columns with the unknown ones empty.
  std::vector<std::string> Fields() const;

  // Orders rows by one of the columns above, as their texts would be told
  // apart: 0 when the texts are equal (a total order, not the texts' own).
  static int CompareColumn(const SocketRow& a, const SocketRow& b, std::size_t column);
  // A hash of one of the columns above: the same for rows whose column
  // compares equal (CompareColumn).
  std::uint64_t ColumnHash(std::size_t column) const;
  // Whether the rows agree in every column of kSocketColumns.
  static bool SameSocket(const SocketRow& a, const SocketRow& b);
  // CompareColumn over kSocketColumns, in that order.
  static int CompareSocket(const SocketRow& a, const SocketRow& b);

 private:
  static constexpr std::uint8_t Bit(std::size_t column) {
    switch (column) {
      case kColumnLocalAddress: return 1;
      case kColumnRemoteAddress: return 2;
      case kColumnState: return 4;
      case kColumnUid: return 8;
      case kColumnInode: return 16;
      default: return 0;
    }
  }
  static constexpr std::uint8_t kAllExact = 31;

  // Writes the kernel's text of an exactly kept column, or of any column of
  // a dumped row, into out; returns its length.
  std::size_t FormatColumn(std::size_t i, std::span<char, kMaxProcAddrText> out) const;

  std::array<std::uint8_t, 16> addr_{};  // network order
  std::uint64_t inode_ = 0;
  const RowText* text_ = nullptr;
  std::uint32_t uid_ = 0;
  std::uint32_t slot_ = 0;    // a dumped row's slot (column 0)
  std::uint16_t port_ = 0;
  std::uint8_t addr_size_ = 0;    // 4 or 16 when column 1 decodes, else 0
  std::uint8_t remote_size_ = 0;  // 4 or 16: the zero address of that size, when column 2 is exact
  std::uint8_t state_ = 0;
  std::uint8_t exact_ = 0;    // Bit() of each column kept as its number
  bool dumped_ = false;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_ROW_H_
