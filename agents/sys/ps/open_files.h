// A process's socket descriptors, as discovery walks them: in ascending byte
// order of the descriptor names, each as its (descriptor, inode) numbers.
//
// The source hands over socket descriptors only, as numbers
// (proc_source.h): no other descriptor of a process is described, and the
// link texts the log lines show, and the inode texts rows are matched by,
// are written from the numbers where they are needed (SocketLinkText), the
// same bytes the kernel writes.
#ifndef QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_
#define QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"

namespace quellor::ps {

// Whether the decimal text of a sorts before that of b, byte by byte ("10"
// before "2"): the order of /proc's names of descriptors and processes.
bool DecimalTextLess(std::uint64_t a, std::uint64_t b);

// Puts the socket descriptors of a look in ascending byte order of their
// names (so 10 comes before 2), the order of an answer's addresses. A
// request does so once per look, as it takes it (ListenTables); every walk
// of the look then goes through them as they stand.
void PutInNameOrder(ProcessLook& look);

// The socket descriptors of a look put in name order, for one walk of
// them, in that order. When the descriptors could not be read, writes the
// WARN line
//   Error opening  <root>/<pid>/fd/ : <error>
// and gives none; when a bound cut them, a WARN line says so. Each walk
// writes these lines, as each step that reads a process's descriptors
// reports their failure. The span lives as long as the look.
std::span<const SocketDescriptor> WalkSockets(const ProcSource& source, const ProcessLook& look);

// The link texts of pid's socket descriptors, in name order (the only
// descriptors a source describes).
std::vector<std::string> getOpenFiles(const ProcView& view, ns_pid pid);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_
