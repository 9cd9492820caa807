// Process bindings lookup: on which TCP addresses does a process listen?
#ifndef QUELLOR_AGENTS_SYS_PS_PROCESS_BINDINGS_H_
#define QUELLOR_AGENTS_SYS_PS_PROCESS_BINDINGS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/sys/ps/bindings.h"

namespace quellor::ps {

// Sets up the start-up values of discovery (local host names, socket-link
// pattern, host namespace inode). Called once, before the entry runs.
void InitDiscovery();

// The listen addresses of process pid, or nothing when none were found.
// Never fails; troubles go to the log.
std::optional<Bindings> GetProcessBindings(ns_pid pid, std::int64_t ppid, std::string_view name_for_log,
                                           bool sort_binds);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROCESS_BINDINGS_H_
