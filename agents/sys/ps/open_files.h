// A process's socket descriptors, as discovery walks them: in ascending byte
// order of the descriptor names, each with the text of its link
// ("socket:[N]") and its inode text.
//
// The source hands over socket descriptors only, as numbers
// (proc_source.h): no other descriptor of a process is described, and the
// link texts the log lines show are rebuilt here from the numbers, the same
// bytes the kernel writes.
#ifndef QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_
#define QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"

namespace quellor::ps {

// Calls fn with the link text and inode text of each socket descriptor of
// the look, in ascending byte order of the descriptor names (so 10 comes
// before 2). When the descriptors could not be read, writes the WARN line
//   Error opening  <root>/<pid>/fd/ : <error>
// and calls fn for nothing; when a bound cut them, a WARN line says so. The
// views are valid only during the call.
void ForEachSocket(const ProcSource& source, const ProcessLook& look,
                   const std::function<void(std::string_view target, std::string_view inode)>& fn);
// The same for a look at pid's sockets taken for the purpose.
void ForEachSocket(const ProcView& view, ns_pid pid,
                   const std::function<void(std::string_view target, std::string_view inode)>& fn);

// The link texts of pid's socket descriptors, in that order (the only
// descriptors a source describes).
std::vector<std::string> getOpenFiles(const ProcView& view, ns_pid pid);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_
