// The listening rows of a namespace indexed by socket inode, and the one
// way a socket descriptor is matched against them: its inode, the one
// listening socket with that inode, and that socket's local address.
#ifndef QUELLOR_AGENTS_SYS_PS_LISTEN_INDEX_H_
#define QUELLOR_AGENTS_SYS_PS_LISTEN_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agents/sys/ps/socket_row.h"
#include "agents/sys/ps/socket_rows.h"

namespace quellor::ps {

// What a socket descriptor's inode finds among a namespace's listening rows.
// The descriptor listens on an address only when its inode names exactly one
// listening socket: with none it does not listen there, and with more the
// inode is ambiguous and names none of them.
struct ListenMatch {
  std::size_t sockets = 0;         // listening sockets with the inode
  const SocketRow* row = nullptr;  // the socket's row, when sockets is 1
  std::optional<TcpAddr> addr;     // the row's local address, when it decodes
};

// The listening rows of a namespace indexed by inode, built once per request
// so that each socket descriptor is matched in logarithmic time. Rows are
// found by their inode column's text (a row whose column is the decimal of
// a number by that number, SocketRow), as a descriptor's link shows it.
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
// socket late and never shows the one at the point. Neither interface tells;
// a table whose listening rows fit in one piece comes in one walk and is
// exact, and one that came in more is read again until the readings show
// every socket that stayed (walk_readings.h). Their rows come together here,
// and the rows of one socket in several readings count once as above.
class ListenIndex {
 public:
  explicit ListenIndex(const SocketTable& table);

  struct Entry {
    std::uint64_t inode;
    const SocketRow* row;
  };
  // Rows found for one inode: one per socket.
  class Rows {
   public:
    explicit Rows(std::span<const Entry> entries) : entries_(entries) {}
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const SocketRow* operator[](std::size_t i) const { return entries_[i].row; }

   private:
    std::span<const Entry> entries_;
  };

  // The rows whose inode column reads inode in decimal.
  Rows Find(std::uint64_t inode) const;
  // The rows whose inode column equals inode.
  Rows Find(std::string_view inode) const;
  // Find, then the one row's local address (ListenMatch).
  ListenMatch Match(std::uint64_t inode) const;
  ListenMatch Match(std::string_view inode) const;
  // The number of sockets, rows of one socket counted once.
  std::size_t size() const { return by_inode_.size() + odd_.size(); }
  bool empty() const { return size() == 0; }

 private:
  // One row per socket whose inode column is a plain decimal, sorted by
  // inode.
  std::vector<Entry> by_inode_;
  // One row per socket of the rest (no table the kernel writes has any),
  // sorted by the inode column's text; their inode fields are unused.
  std::vector<Entry> odd_;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_LISTEN_INDEX_H_
