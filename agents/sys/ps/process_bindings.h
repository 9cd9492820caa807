// Process bindings lookup: on which TCP addresses does a process listen?
//
// The process's socket descriptors are matched by inode against the listening
// rows of the host's socket tables. When none match there but some match in
// the tables of the process's own network namespace, the container is named,
// the addresses are read again from that namespace, and the machine is
// scanned to make sure no other process shows the same bindings. One summary
// line is logged for what was found.
#ifndef QUELLOR_AGENTS_SYS_PS_PROCESS_BINDINGS_H_
#define QUELLOR_AGENTS_SYS_PS_PROCESS_BINDINGS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"

namespace quellor::ps {

// The listen addresses of process pid as view shows them, or nothing when
// none were found. ppid and name_for_log appear only in log lines. Never
// fails; troubles go to the log.
std::optional<Bindings> GetProcessBindings(const ProcView& view, ns_pid pid, std::int64_t ppid,
                                           std::string_view name_for_log, bool sort_binds);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROCESS_BINDINGS_H_
