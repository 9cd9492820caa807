// Reading the kernel's TCP socket tables (/proc/net/tcp, /proc/net/tcp6 and
// the per-process /proc/PID/net/tcp{,6}) into rows: which rows a read keeps
// (TableMode), the malformed lines it skips and reports, the two tables of a
// namespace, and whether the kernel lists listening sockets first.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "agents/sys/ps/socket_rows.h"

namespace quellor::ps {

// Which rows a reader keeps.
//
// kListeningPrefix is for kernels that list listening sockets first (4.4 and
// later: KernelListsListenersFirst). Such a kernel walks its hash of
// listening sockets to the end before it shows any other socket, and a walk
// resumed for the next piece of the file never goes back into that hash:
// once a row in another state has come, every listening socket that was
// there all along has been shown (but see walk_readings.h on what the
// resumed walk cannot promise, and how it is made up for). The read then stops, which spares a walk over every
// connection of the machine.
enum class TableMode {
  kAllRows,          // every row
  kListeningRows,    // rows in the listening state; the whole file is read
  kListeningPrefix,  // rows in the listening state, up to the first row that is not
};

// Reads one table file, open as fd, and appends its rows to *table, each
// made from its line as it is read (every row of kAllRows keeps its line:
// socket_row.h); messages name path. Lines: the first is the header; each
// following line that ends in a line feed is stripped and split at runs of
// white space; ten or more fields make a row; an empty line, "0" and "0 0"
// are skipped silently; anything else is skipped with a WARN line. A last
// line without a line feed is ignored. A read that returns less than it
// asked for and less than a page minus the longest row ends the file (the
// kernel hands a table over a page at a time; see table_lines.cc). With
// pieces set,
// notes the piece each appended row came in and the piece that showed the
// end (see WalkReading: in kListeningPrefix mode the piece of the first row
// in another state, else the read that showed the end of the file), and
// first_read limits the first read (LineReader). quiet leaves malformed
// lines unreported (a table read again reports them once).
// With enough set, reading stops before it would read a new piece when
// enough() says so then (it sees the rows appended so far).
void ReadSocketTableFd(int fd, const std::string& path, TableMode mode, SocketTable* table,
                       std::vector<std::uint32_t>* row_pieces = nullptr, std::uint32_t* end_piece = nullptr,
                       std::size_t first_read = 0, bool quiet = false,
                       const std::function<bool()>& enough = nullptr);

// The size of the first read of the n-th reading of a table (from 0): 0 (a
// whole buffer) for the first, then half, a quarter and three quarters of a
// page, so that each reading's pieces begin at other rows.
std::size_t FirstReadSize(int reading);

// Reads the two tables of the namespace of pid (kOwnProcess: the helper's
// own), tcp and then tcp6, the files opened through source; one that cannot
// be opened gives a DEBUG line, and a missing tcp6 (IPv6 off) adds nothing.
// Returns whether the tcp file was opened. In kListeningPrefix mode a table whose
// listening part did not come in one piece is read again from its start
// (the same descriptor rewound, else opened anew), up to kMaxWalkReadings
// times in all, until the readings show every listening socket that stayed
// (WalkCovered); the rows of all of them are appended.
bool ReadNamespaceTables(ProcSource& source, ns_pid pid, TableMode mode, SocketTable* table);
// The same from the two tables of pid's namespace open as tcp and tcp6 (as
// a look at pid hands them over), or the failures to open them.
bool ReadNamespaceTables(ProcSource& source, ns_pid pid, Result<os::UniqueFd> tcp, Result<os::UniqueFd> tcp6,
                         TableMode mode, SocketTable* table);

// The rows of <root>/net/tcp followed by those of <root>/net/tcp6: the
// helper's own (the host's) namespace.
SocketTable GetAllSocketData(const ProcView& view);
// The rows of <root>/PID/net/tcp followed by those of <root>/PID/net/tcp6.
SocketTable GetProcessSocketData(const ProcView& view, ns_pid pid);

// Whether a kernel of this release lists listening sockets first (4.4 and
// later); false when the release does not parse.
bool KernelListsListenersFirst(std::string_view release);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_H_
