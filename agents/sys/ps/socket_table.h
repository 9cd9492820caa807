// The kernel's TCP socket tables (/proc/net/tcp, /proc/net/tcp6 and the
// per-process /proc/PID/net/tcp{,6}): reading them into rows, selecting rows
// by column text, indexing listening rows by inode (one per socket), and
// decoding a row's hexadecimal local address. The same
// rows can also be made from the listening sockets that the kernel's socket
// diagnostics report (ReadListeningSockets).
//
// A row keeps its fields as views into storage owned by its table, so a
// table costs memory for the rows it keeps, not for the lines it reads past.
// The columns that matter: 1 local address ("0100007F:0CEA"), 3 state ("0A"
// is listening), 9 socket inode.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "agents/sys/sock_diag.h"
#include "core/error.h"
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

// Which rows a reader keeps.
//
// kListeningPrefix is for kernels that list listening sockets first (4.4 and
// later: KernelListsListenersFirst). Such a kernel walks its hash of
// listening sockets to the end before it shows any other socket, and a walk
// resumed for the next piece of the file never goes back into that hash:
// once a row in another state has come, every listening socket that was
// there all along has been shown (but see ListenIndex on what the resumed
// walk cannot promise). The read then stops, which spares a walk over every
// connection of the machine.
enum class TableMode {
  kAllRows,          // every row
  kListeningRows,    // rows in the listening state; the whole file is read
  kListeningPrefix,  // rows in the listening state, up to the first row that is not
};

// Reads one table file and appends its rows to *table. Lines: the first is the
// header; each following line that ends in a line feed is stripped and split
// at runs of white space; ten or more fields make a row; an empty line, "0" and
// "0 0" are skipped silently; anything else is skipped with a WARN line. A
// last line without a line feed is ignored. A read that returns less than
// it asked for and less than a page minus the longest row ends the file (the
// kernel hands a table over a page at a time; see socket_table.cc). A file
// that cannot be opened gives a DEBUG line and nothing else. Returns whether
// the file was opened.
bool ReadSocketTable(const std::string& path, TableMode mode, SocketTable* table);
// The same for the table open as fd; messages name path.
void ReadSocketTableFd(int fd, const std::string& path, TableMode mode, SocketTable* table);

// Reads the two tables of a namespace, <dir>tcp and then <dir>tcp6 (dir ends
// in "/"); a missing tcp6 (IPv6 off) adds nothing. Returns whether the tcp
// file was opened.
bool ReadNamespaceTables(const std::string& dir, TableMode mode, SocketTable* table);
// The same for the namespace of pid (kOwnProcess: the helper's own), the
// files opened through source.
bool ReadNamespaceTables(ProcSource& source, ns_pid pid, TableMode mode, SocketTable* table);

// Appends the row that the kernel's text table shows for a listening socket
// that its socket diagnostics reported: the same local address, state and
// inode texts (columns 1, 3 and 9) and uid; the queue and timer columns read
// 0.
void AppendListenerRow(const sys::DiagListener& listener, SocketTable* table);

// The listening sockets of the namespace diag was opened in, as rows: those
// of IPv4 (the tcp table), then those of IPv6 (tcp6). A kernel without IPv6
// diagnostics (ENOENT) adds no IPv6 row, as a missing tcp6 table adds none.
// On failure *table is left as it was.
Error ReadListeningSockets(sys::SockDiag& diag, SocketTable* table);

// Every row of one table file.
SocketTable getSocketsData(const std::string& path);
// The rows of <root>/net/tcp followed by those of <root>/net/tcp6: the
// helper's own (the host's) namespace.
SocketTable GetAllSocketData(const ProcView& view);
// The rows of <root>/PID/net/tcp followed by those of <root>/PID/net/tcp6.
SocketTable GetProcessSocketData(const ProcView& view, ns_pid pid);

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

// The listening rows of a namespace indexed by inode text, built once per
// request so that each socket descriptor is matched in logarithmic time.
//
// Rows of one socket that the kernel showed twice count once. Neither a text
// table nor a socket-diagnostics dump comes in one go: the kernel fills one
// buffer (a page of a table file, about 27 IPv4 or 20 IPv6 rows; a datagram
// of a dump), hands it over and, for the next piece, walks its hash anew to
// where it stopped: to the same bucket, then past as many of the namespace's
// sockets in that bucket as it had passed there (at a table's end, past as
// many rows of the whole table). When a socket was added meanwhile before
// that point, the walk lands one socket early and shows the last one again:
// the same socket, with another slot number (column 0) and perhaps other
// counters (queues, timers, reference count, the columns after the inode).
// What cannot differ is what a listening socket keeps while it listens: its
// local and remote address, state, owner and inode (columns 1, 2, 3, 7, 9).
// Rows equal in these five are one socket (an inode names one socket at a
// time), and the first of them is kept. Rows with the same inode that differ
// in any of them are left as they are, so that the inode stays ambiguous and
// matches nothing.
//
// What the resumed walk cannot promise: when a socket that stood before that
// point in the same bucket went away between two pieces, the walk lands one
// socket late and never shows the one at the point. Neither interface offers
// a way to notice or avoid this; a table whose listening rows fit in one
// piece comes in one walk and is exact.
class ListenIndex {
 public:
  explicit ListenIndex(const SocketTable& table);

  // The rows whose inode column equals inode (consecutive in the result):
  // one per socket.
  std::span<const SocketRow* const> Find(std::string_view inode) const;
  // The number of sockets, rows of one socket counted once.
  std::size_t size() const { return by_inode_.size(); }
  bool empty() const { return by_inode_.empty(); }

 private:
  // One row per socket, sorted by the inode column.
  std::vector<const SocketRow*> by_inode_;
};

// Whether a kernel of this release lists listening sockets first (4.4 and
// later); false when the release does not parse.
bool KernelListsListenersFirst(std::string_view release);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_H_
