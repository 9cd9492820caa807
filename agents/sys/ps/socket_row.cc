/*
 * Turns table fields or diagnostics values into compact numeric rows, and turns those rows back
 * into column text. OfFields sets a bit in exact_ for each column whose text can be rebuilt from
 * its number; a row lacking a bit needs its line attached with set_text before its columns are
 * compared or shown. Knows, Field, CompareColumn and ColumnHash all choose between number and text
 * by these bits or the kept line, so a new column kind has to be handled consistently in each of
 * them.
 */
#include "agents/sys/ps/socket_row.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstring>

#include "agents/sys/ps/table_lines.h"
#include "core/ascii.h"

namespace quellor::ps {
namespace {

// The size of the zero address whose column reads text ("00000000:0000",
// or 32 zeros and ":0000"); 0 for any other text.
std::uint8_t ZeroAddrSize(std::string_view text) {
  // 13 is 8 hex digits, a colon and 4 port digits; 37 is the same with 32 digits. The colon
  // therefore sits at index 8 or 32.
  if (text.size() != 13 && text.size() != 37) return 0;
  const std::size_t colon = text.size() - 5;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != (i == colon ? ':' : '0')) return 0;
  }
  return text.size() == 13 ? 4 : 16;
}

// Fixed texts of the columns of a dumped row that hold no number of its
// own: queues, timers, retransmits, timeout (columns 4, 5, 6, 8).
std::string_view DumpedFixedColumn(std::size_t i) {
  switch (i) {
    case 4: return "00000000:00000000";
    case 5: return "00:00000000";
    case 6: return "00000000";
    default: return "0";
  }
}

// The kept text of a column (a row not kept in a table has none).
std::string_view ColumnText(const SocketRow& row, std::size_t column) {
  return row.text() != nullptr ? row.text()->fields[column] : std::string_view();
}

template <typename T>
int Compare3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::optional<std::uint64_t> KernelDecimal(std::string_view text) {
  std::uint64_t n = 0;
  // "0" passes, but "007" is refused before parsing, because the number 7 would be written back as
  // "7".
  if ((text.size() > 1 && text[0] == '0') || !ParseDecimal(text, &n)) return std::nullopt;
  return n;
}

SocketRow SocketRow::OfFields(std::span<const std::string_view, kMinFields> fields) {
  SocketRow row;
  if (std::size_t n = DecodeKernelProcAddr(fields[kColumnLocalAddress], row.addr_, &row.port_); n != 0) {
    row.addr_size_ = static_cast<std::uint8_t>(n);
    row.exact_ |= Bit(kColumnLocalAddress);
  } else if (std::optional<TcpAddr> addr = parseAddrFromProc(fields[kColumnLocalAddress])) {
    // The address decodes but its text is not in the kernel's form, so the number is stored for
    // local() while the exact bit stays clear and comparisons use the kept text.
    const auto bytes = addr->ip.bytes();
    std::memcpy(row.addr_.data(), bytes.data(), bytes.size());
    row.addr_size_ = static_cast<std::uint8_t>(bytes.size());
    row.port_ = addr->port;
  }
  // Only the zero address with port 0 is kept as a number, its size alone. A row with a real peer
  // leaves this bit clear and so needs its text.
  if (std::uint8_t size = ZeroAddrSize(fields[kColumnRemoteAddress]); size != 0) {
    row.remote_size_ = size;
    row.exact_ |= Bit(kColumnRemoteAddress);
  }
  const std::string_view state = fields[kColumnState];
  // Lower-case digits are refused: "0A" becomes 10, while "0a" stays text, since FormatColumn
  // writes upper case only.
  if (state.size() == 2 && (IsAsciiDigit(state[0]) || (state[0] >= 'A' && state[0] <= 'F')) &&
      (IsAsciiDigit(state[1]) || (state[1] >= 'A' && state[1] <= 'F'))) {
    row.state_ = static_cast<std::uint8_t>(HexDigitValue(state[0]) << 4 | HexDigitValue(state[1]));
    row.exact_ |= Bit(kColumnState);
  }
  // A larger value would be truncated by the cast, 4294967296 turning into uid 0, so it stays
  // text.
  if (std::optional<std::uint64_t> uid = KernelDecimal(fields[kColumnUid]); uid && *uid <= UINT32_MAX) {
    row.uid_ = static_cast<std::uint32_t>(*uid);
    row.exact_ |= Bit(kColumnUid);
  }
  if (std::optional<std::uint64_t> inode = KernelDecimal(fields[kColumnInode])) {
    row.inode_ = *inode;
    row.exact_ |= Bit(kColumnInode);
  }
  return row;
}

SocketRow SocketRow::Dumped(std::span<const std::uint8_t> addr, std::uint16_t port, std::uint32_t uid,
                            std::uint64_t inode, std::uint32_t slot) {
  SocketRow row;
  // The caller passes 4 or 16 bytes; addr_ holds 16.
  std::memcpy(row.addr_.data(), addr.data(), addr.size());
  row.addr_size_ = static_cast<std::uint8_t>(addr.size());
  row.remote_size_ = row.addr_size_;
  row.port_ = port;
  row.state_ = kTcpListen;
  row.uid_ = uid;
  row.inode_ = inode;
  row.slot_ = slot;
  // All bits are set, so the row needs no line; dumped_ additionally makes the columns without a
  // number known, as fixed texts.
  row.exact_ = kAllExact;
  row.dumped_ = true;
  return row;
}

std::optional<TcpAddr> SocketRow::local() const {
  // Tests the size rather than the exact bit, so an address decoded from another form is returned
  // too.
  if (addr_size_ == 4) return TcpAddr{xnet::IP::V4(std::span<const std::uint8_t, 4>(addr_.data(), 4)), port_};
  if (addr_size_ == 16) return TcpAddr{xnet::IP::V6(addr_), port_};
  return std::nullopt;
}

bool SocketRow::Knows(std::size_t i) const {
  if (i >= kMinFields) return false;
  // Bit is 0 for columns such as 4 or 8, so those are known only through a kept line or a dumped
  // row.
  return text_ != nullptr || dumped_ || (exact_ & Bit(i)) != 0;
}

std::size_t SocketRow::FormatColumn(std::size_t i, std::span<char, kMaxProcAddrText> out) const {
  auto decimal = [&](std::uint64_t v) {
    return static_cast<std::size_t>(std::to_chars(out.data(), out.data() + out.size(), v).ptr - out.data());
  };
  switch (i) {
    case 0: {
      std::size_t n = decimal(slot_);
      out[n++] = ':';
      return n;
    }
    case kColumnLocalAddress:
      return FormatProcAddr(std::span<const std::uint8_t>(addr_.data(), addr_size_), port_, out);
    case kColumnRemoteAddress: {
      const std::array<std::uint8_t, 16> zero{};
      // The size is enough to rebuild the text: 4 gives "00000000:0000".
      return FormatProcAddr(std::span<const std::uint8_t>(zero.data(), remote_size_), 0, out);
    }
    case kColumnState:
      out[0] = kUpperHexDigits[state_ >> 4];
      out[1] = kUpperHexDigits[state_ & 0xF];
      return 2;
    case kColumnUid:
      return decimal(uid_);
    case kColumnInode:
      return decimal(inode_);
    default: {
      const std::string_view fixed = DumpedFixedColumn(i);
      std::memcpy(out.data(), fixed.data(), fixed.size());
      return fixed.size();
    }
  }
}

std::string SocketRow::Field(std::size_t i) const {
  if (!Knows(i)) return std::string();
  // The kept line has to come first: a column in another form has no valid number behind it. An
  // inode text "011" leaves inode_ at 0, which would format as "0".
  if (text_ != nullptr) return std::string(text_->fields[i]);
  char buf[kMaxProcAddrText];
  return std::string(buf, FormatColumn(i, buf));
}

std::vector<std::string> SocketRow::Fields() const {
  std::vector<std::string> out;
  if (text_ != nullptr) {
    // A kept line may hold more than the ten fields in text_->fields, so it is split again in
    // full.
    for (std::string_view f : AllFields(text_->line)) out.emplace_back(f);
    return out;
  }
  for (std::size_t i = 0; i < kMinFields; ++i) out.push_back(Field(i));
  return out;
}

int SocketRow::CompareColumn(const SocketRow& a, const SocketRow& b, std::size_t column) {
  const std::uint8_t bit = Bit(column);
  const bool ea = (a.exact_ & bit) != 0;
  const bool eb = (b.exact_ & bit) != 0;
  // A text in the kernel's form never equals one in another form.
  if (ea != eb) return ea ? -1 : 1;
  // Both columns are in other forms, so their texts decide. Without set_text both would read as
  // empty and compare equal.
  if (!ea) {
    const int c = ColumnText(a, column).compare(ColumnText(b, column));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  switch (column) {
    case kColumnLocalAddress:
      if (int c = Compare3(a.addr_size_, b.addr_size_); c != 0) return c;
      if (int c = std::memcmp(a.addr_.data(), b.addr_.data(), a.addr_size_); c != 0) return c < 0 ? -1 : 1;
      return Compare3(a.port_, b.port_);
    case kColumnRemoteAddress: return Compare3(a.remote_size_, b.remote_size_);
    case kColumnState: return Compare3(a.state_, b.state_);
    case kColumnUid: return Compare3(a.uid_, b.uid_);
    default: return Compare3(a.inode_, b.inode_);
  }
}

std::uint64_t SocketRow::ColumnHash(std::size_t column) const {
  // Takes the same branch as CompareColumn, so columns that compare equal hash equal: equal
  // columns are either both exact or both text.
  if ((exact_ & Bit(column)) == 0) return std::hash<std::string_view>()(ColumnText(*this, column));
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
  switch (column) {
    case kColumnLocalAddress: {
      std::uint64_t h = addr_size_ * kMul ^ port_;
      for (std::size_t i = 0; i < addr_size_; i += 8) {
        // The word starts at zero because a 4-byte address fills only half of it. Such an address
        // takes one round, a 16-byte one takes two.
        std::uint64_t word = 0;
        std::memcpy(&word, addr_.data() + i, std::min<std::size_t>(8, addr_size_ - i));
        h = (h ^ word) * kMul;
      }
      return h;
    }
    case kColumnRemoteAddress: return remote_size_ * kMul;
    case kColumnState: return state_ * kMul;
    case kColumnUid: return uid_ * kMul;
    // The multiplier is odd, so different inodes give different products modulo 2^64.
    default: return inode_ * kMul;
  }
}

int SocketRow::CompareSocket(const SocketRow& a, const SocketRow& b) {
  for (std::size_t column : kSocketColumns) {
    if (int c = CompareColumn(a, b, column); c != 0) return c;
  }
  return 0;
}

bool SocketRow::SameSocket(const SocketRow& a, const SocketRow& b) {
  // Most rows differ in their inode, and most pairs looked at are of
  // exact rows: the common case first.
  if (a.exact_ == kAllExact && b.exact_ == kAllExact) {
    // Gives the same answer as CompareSocket for exact rows. The size check precedes memcmp, and
    // slot_ and dumped_ are left out, so a dumped row can equal one read from a table.
    return a.inode_ == b.inode_ && a.port_ == b.port_ && a.addr_size_ == b.addr_size_ && a.uid_ == b.uid_ &&
           a.state_ == b.state_ && a.remote_size_ == b.remote_size_ &&
           std::memcmp(a.addr_.data(), b.addr_.data(), a.addr_size_) == 0;
  }
  return CompareSocket(a, b) == 0;
}

}  // namespace quellor::ps
