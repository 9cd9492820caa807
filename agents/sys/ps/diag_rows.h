// Rows made from the listening sockets that the kernel's socket diagnostics
// report: the numbers its text tables would show for them (socket_row.h),
// so that everything after the reading (the index, the matching, answers
// and log lines) is the same whichever way the rows came.
#ifndef QUELLOR_AGENTS_SYS_PS_DIAG_ROWS_H_
#define QUELLOR_AGENTS_SYS_PS_DIAG_ROWS_H_

#include <array>
#include <cstdint>
#include <vector>

#include "agents/sys/ps/socket_rows.h"
#include "agents/sys/ps/walk_readings.h"
#include "agents/sys/sock_diag.h"
#include "core/error.h"

namespace quellor::ps {

// Appends the row that the kernel's text table shows for a listening socket
// that its socket diagnostics reported, in slot table->size(): the same
// local address, state, uid and inode; the queue and timer columns read 0.
void AppendListenerRow(const sys::DiagListener& listener, SocketTable* table);

// The dumps of the listening sockets of the namespace diag was opened in:
// those of IPv4 (the tcp table), then those of IPv6 (tcp6). A kernel
// without IPv6 diagnostics (ENOENT) adds no IPv6 row, as a missing tcp6
// table adds none.
//
// A family's dump that came in pieces is dumped again until the dumps show
// every socket that stayed (walk_readings.h). That is done apart from the
// first dumps (ReadOn), so that a caller who can tell that the further
// dumps cannot change its answer may leave them out.
class ListenerDumps {
 public:
  explicit ListenerDumps(sys::SockDiag& diag) : diag_(diag) {}

  // Dumps each family once, appending the rows to *table.
  Error ReadFirst(SocketTable* table);
  // Whether each family's first dump came in one piece that showed its
  // end: then the rows are whole, and ReadOn has nothing to do.
  bool whole() const;
  // Dumps again each family whose first dump came in pieces, until the
  // dumps cover each other, and appends the rows of sockets the first dump
  // did not show to *table, the table ReadFirst appended to.
  Error ReadOn(SocketTable* table);

 private:
  struct Family {
    int family = 0;
    WalkReading first;  // its rows: a part of the caller's table
    bool read = false;  // the first dump was taken (and the family exists)
  };
  Error ReadFamilyOn(Family& f, SocketTable* table);

  sys::SockDiag& diag_;
  std::array<Family, 2> families_;
  std::vector<sys::DiagListener> listeners_;  // of the last dump: its room serves the next one
};

// The listening sockets of the namespace diag was opened in, as rows, every
// dump taken (ListenerDumps). On failure *table is left as it was.
Error ReadListeningSockets(sys::SockDiag& diag, SocketTable* table);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_DIAG_ROWS_H_
