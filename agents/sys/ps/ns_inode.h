// The network namespace of a process: the inode of its /proc/PID/ns/net.
#ifndef QUELLOR_AGENTS_SYS_PS_NS_INODE_H_
#define QUELLOR_AGENTS_SYS_PS_NS_INODE_H_

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "core/error.h"

namespace quellor::ps {

// The inode of <root>/<pid>/ns/net (links followed). Fails when it cannot be
// examined ("stat <path>: <system message>"), is no regular file or link,
// or has no inode number.
Result<ns_inode> NetNamespaceInode(const ProcView& view, ns_pid pid);
// The same, 0 when it fails.
ns_inode getNetNamespaceInode(const ProcView& view, ns_pid pid);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_NS_INODE_H_
