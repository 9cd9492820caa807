// The listening table of quellorctl: every process of the host (and of its
// containers) that listens on TCP, asked of one helper with pipelined
// bindings requests.
//
// The process list comes from /proc as any user sees it (process ids, parent
// ids and command names); what each process listens on comes from the
// helper, which alone may look at other users' descriptors.
//
//   Result<std::vector<ProcessInfo>> procs = ListProcesses("/proc", filter);
//   Result<std::vector<Listener>> rows = AskListeners(helper, *procs, sort);
//   std::fputs(ListenersTable(*rows).c_str(), stdout);
#ifndef QUELLOR_TOOLS_LISTENERS_H_
#define QUELLOR_TOOLS_LISTENERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tools/peer.h"

namespace quellor::listeners {

// A process as /proc shows it to anyone.
struct ProcessInfo {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string command;  // the kernel's command name (at most 15 bytes), as it is
};

// One row of the table: a process that listens, with its bind strings and
// namespace tag (empty for the host's namespace).
struct Listener {
  ProcessInfo process;
  std::vector<std::string> bind;
  std::string ns;
};

// Which processes to ask about. Empty lists let every process through; a
// process passes when it is one of pids (if any) and its command is one of
// names (if any). A name longer than the kernel keeps matches a command name
// that is its first 15 bytes.
struct Filter {
  std::vector<std::int64_t> pids;
  std::vector<std::string> names;
  bool Matches(const ProcessInfo& p) const;
};

// Reads pid, command name, parent id and whether it is a kernel thread from
// the content of /proc/PID/stat. False when the content is not in that form.
bool ParseStat(std::string_view content, ProcessInfo* info, bool* kernel_thread);

// The user-space processes under proc_root (normally "/proc") that pass the
// filter, in ascending pid order. Kernel threads are left out (they hold no
// descriptors), and so is a process that ends while it is being read. Fails
// only when proc_root cannot be listed.
Result<std::vector<ProcessInfo>> ListProcesses(const std::string& proc_root, const Filter& filter);

// Asks helper for the bindings of every process, keeping a few requests
// ahead of the answers, and returns the processes that listen, in the order
// given. A process that has ended by the time the helper looks is answered
// with nothing and so left out. With sort, each bind list is in byte order
// instead of descriptor order. Fails when the helper fails or ends.
Result<std::vector<Listener>> AskListeners(peer::Helper& helper, const std::vector<ProcessInfo>& processes,
                                           bool sort);

// The table "PID COMMAND NAMESPACE ADDRESSES", a header and one line per
// row, columns aligned; "-" for the host's namespace, the bind strings
// joined with ",". Control characters in command names and tags are escaped.
std::string ListenersTable(const std::vector<Listener>& rows);

// One JSON document: an array of {"Pid","Command","Namespace","Bind"}
// objects, in row order, ending in a line feed.
std::string ListenersJson(const std::vector<Listener>& rows);

}  // namespace quellor::listeners

#endif  // QUELLOR_TOOLS_LISTENERS_H_
