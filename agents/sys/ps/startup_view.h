// Discovery's start-up: what it learns once, when the helper starts, and
// hands to every lookup in a ProcView (proc_view.h).
//
// The start-up reads: the machine's host name (for the local host names),
// the kernel release (whether the kernel lists listening sockets first, and
// whether it has network namespaces), the inode of the helper's own network
// namespace (the one its socket diagnostics answer for), and process 1's
// network namespace (namespace support, ns_support.h). What they read of
// /proc they read through a local source (proc_source.h): the serving
// process's own, before it confines itself, or that of a process that holds
// the capabilities itself.
#ifndef QUELLOR_AGENTS_SYS_PS_STARTUP_VIEW_H_
#define QUELLOR_AGENTS_SYS_PS_STARTUP_VIEW_H_

#include <memory>

#include "agents/sys/ps/proc_source.h"
#include "agents/sys/ps/proc_view.h"
#include "agents/sys/sock_diag.h"

namespace quellor::ps {

// The real /proc, read in this process through a local source, which every
// lookup then reads through too: the start-up values with namespace support
// (EnableNamespaces) and the socket diagnostics of this process's
// namespace, opened here.
ProcView ReadStartupView();

// The start-up values but namespace support, read through startup, for a
// view that reads through source (required): for a helper whose source asks
// another process, which can answer about process 1 only later
// (EnableHostNamespace then). sock_diag was opened earlier in the helper's
// own namespace (null: the text tables).
ProcView ReadLocalStartupView(LocalProcSource& startup, std::shared_ptr<ProcSource> source,
                              std::shared_ptr<sys::SockDiag> sock_diag);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_STARTUP_VIEW_H_
