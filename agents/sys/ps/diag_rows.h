// Rows made from the listening sockets that the kernel's socket diagnostics
// report: the rows its text tables would show for them, so that everything
// after the reading (the index, the matching, answers and log lines) is the
// same whichever way the rows came.
#ifndef QUELLOR_AGENTS_SYS_PS_DIAG_ROWS_H_
#define QUELLOR_AGENTS_SYS_PS_DIAG_ROWS_H_

#include "agents/sys/ps/socket_row.h"
#include "agents/sys/sock_diag.h"
#include "core/error.h"

namespace quellor::ps {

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

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_DIAG_ROWS_H_
