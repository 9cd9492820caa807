// Namespace support: whether discovery can tell network namespaces apart,
// decided once when the helper starts. It is on when the kernel is 3.0.0 or
// later and process 1's network namespace can be examined; that namespace's
// inode (the host's) is then ProcView::host_ns. Start-up reads: the kernel
// release comes through a local source (the helper's own process, before it
// confines itself), process 1's namespace through the view's source.
#ifndef QUELLOR_AGENTS_SYS_PS_NS_SUPPORT_H_
#define QUELLOR_AGENTS_SYS_PS_NS_SUPPORT_H_

#include "agents/sys/ps/proc_source.h"
#include "agents/sys/ps/proc_view.h"

namespace quellor::ps {

// Turns namespace support on in *view, once: unless view->host_ns is set
// already, when the kernel release (read through startup) is at least 3.0.0
// (KernelHasNetNamespaces) and process 1's network namespace can be examined
// (EnableHostNamespace). Writes no log line.
void EnableNamespaces(ProcView* view, LocalProcSource& startup);

// EnableNamespaces in its two steps, for a caller whose view's source can
// answer about process 1 only later: whether the kernel release (read
// through startup) is at least 3.0.0, and then, for such a kernel, process
// 1's network namespace examined through the view's source. When it cannot
// be, view->host_ns_error tells why.
bool KernelHasNetNamespaces(LocalProcSource& startup);
void EnableHostNamespace(ProcView* view);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_NS_SUPPORT_H_
