// A process's open descriptors: the targets of the links in /proc/PID/fd/,
// and the socket-link pattern that picks out socket inodes among them.
#ifndef QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_
#define QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"

namespace quellor::ps {

// A socket descriptor's target begins with "socket:[", one or more ASCII
// digits and "]"; anything may follow. The digits are the socket's inode,
// compared as text with the inode column of the socket tables. This is the
// pattern below, matched without a regex engine.
inline constexpr std::string_view kSocketLinkPattern = R"(^socket:\[(\d+)\])";

// The inode text of a socket target, or nothing for any other target.
std::optional<std::string_view> SocketLinkInode(std::string_view target);

// Calls fn with the target of each open descriptor of pid, in ascending byte
// order of the descriptor names (so 10 comes before 2). A descriptor whose
// link cannot be read (closed meanwhile) is skipped silently. When the
// directory cannot be read, writes the WARN line
//   Error opening  <root>/<pid>/fd/ : <error>
// and calls fn for nothing. The target view is valid only during the call.
// The walk holds one descriptor of the directory, reads its names into one
// buffer and each link relative to it, through a buffer on the stack, into
// one buffer of targets: nothing is allocated per descriptor.
void ForEachOpenFile(const ProcView& view, ns_pid pid, const std::function<void(std::string_view target)>& fn);

// ForEachOpenFile for the socket descriptors only: fn gets each socket
// target with its inode text (SocketLinkInode).
void ForEachSocket(const ProcView& view, ns_pid pid,
                   const std::function<void(std::string_view target, std::string_view inode)>& fn);

// The targets of all open descriptors of pid, in that order.
std::vector<std::string> getOpenFiles(const ProcView& view, ns_pid pid);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_OPEN_FILES_H_
