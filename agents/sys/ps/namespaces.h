// Network namespaces and containers: whether namespaces can be told apart
// (namespace support, decided once at start-up), the namespace inode of a
// process, and the namespace tag that names a process's container.
//
// A namespace tag is "HN=" and a container's 12-digit short id in lower case,
// or "LX=" and a container name as written in the control groups.
#ifndef QUELLOR_AGENTS_SYS_PS_NAMESPACES_H_
#define QUELLOR_AGENTS_SYS_PS_NAMESPACES_H_

#include <string>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "core/error.h"

namespace quellor::ps {

// Turns namespace support on in *view, once: unless view->host_ns is set
// already, when the kernel release (read under view->root) is at least 3.0.0
// and process 1's network namespace can be examined, its inode becomes
// view->host_ns. When the kernel is recent enough but process 1's namespace
// cannot be examined, view->host_ns_error tells why. Writes no log line.
void EnableNamespaces(ProcView* view);

// EnableNamespaces in its two steps, for a caller that may read files only
// before it can ask its source about process 1: whether the kernel release
// (read under view.root) is at least 3.0.0, and then, for such a kernel,
// process 1's network namespace examined through view's source.
bool KernelHasNetNamespaces(const ProcView& view);
void EnableHostNamespace(ProcView* view);

// The inode of <root>/<pid>/ns/net (links followed). Fails when it cannot be
// examined ("stat <path>: <system message>"), is no regular file or link,
// or has no inode number.
Result<ns_inode> NetNamespaceInode(const ProcView& view, ns_pid pid);
// The same, 0 when it fails.
ns_inode getNetNamespaceInode(const ProcView& view, ns_pid pid);
// The inode that a status of pid's namespace link shows, with the same
// checks.
Result<ns_inode> NamespaceInodeOf(const ProcSource& source, ns_pid pid, const Result<NamespaceStat>& st);

// The namespace tag of pid's container (getContainerName of a look at pid
// taken for the purpose: ContainerNameOf), from the HOSTNAME entry of its
// environment, else a /docker/ container id in its devices control group,
// else an lxc container name there, else a container id in the path of its
// unified or devices control group (docker/<id>, <id> under kubepods, or a
// runtime's scope such as docker-<id>.scope; the deepest such element
// counts). The environment is read only up to the end of its first HOSTNAME
// entry and never past 1 MiB (an entry that does not end within that counts
// as none, with a DEBUG line); the control groups never past 1 MiB (the
// lines after are left out, with a DEBUG line). When no source works the error
// (kNotFound) lists why each failed, joined by "; ". Each text it quotes from
// the environment or the control groups is cut to its first 256 bytes (on a
// UTF-8 character boundary, then "...(N more bytes)") and escaped as by
// AppendControlEscaped, so the message stays one short line when it is
// logged.
Result<std::string> getContainerName(const ProcView& view, ns_pid pid);
// The same from a look that holds its naming parts (kLookNaming); reads the
// look's control-group descriptor.
Result<std::string> ContainerNameOf(const ProcView& view, const ProcessLook& look);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_NAMESPACES_H_
