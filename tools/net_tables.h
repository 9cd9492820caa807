// What quellorctl check reads of this network namespace's socket tables:
// the users that own a listening TCP socket (/proc/net/tcp, tcp6), and
// whether a process has spoken socket diagnostics (/proc/net/netlink).
#ifndef QUELLOR_TOOLS_NET_TABLES_H_
#define QUELLOR_TOOLS_NET_TABLES_H_

#include <sys/types.h>

#include <set>
#include <string_view>

namespace quellor::check {

// The users of a TCP table's listening rows (state 0A), its heading line
// passed over.
void AddListeningUsers(std::string_view table, std::set<uid_t>* uids);
// The users that own a listening TCP socket in this network namespace.
std::set<uid_t> ListeningUsers();

// Whether a netlink table has a socket-diagnostics socket (protocol 4)
// bound to pid: a socket takes its process's id as its address when it
// first sends.
bool HasDiagnosticsSocket(std::string_view netlink_table, pid_t pid);
// The same, read from /proc/net/netlink.
bool UsesSocketDiagnostics(pid_t pid);

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_NET_TABLES_H_
