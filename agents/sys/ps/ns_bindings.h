// Listen addresses of processes in network namespaces other than the host's
// (containers), tagged with the container's namespace tag, and the scan for
// every process whose namespaced bindings equal a given record.
#ifndef QUELLOR_AGENTS_SYS_PS_NS_BINDINGS_H_
#define QUELLOR_AGENTS_SYS_PS_NS_BINDINGS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/listen_tables.h"
#include "agents/sys/ps/socket_row.h"

namespace quellor::ps {

// A listening socket of a process: its row and the row's decoded local
// address.
struct ListenSocket {
  SocketRow row;
  TcpAddr addr;
};

// The listening rows of pid's namespace that belong to exactly one of its
// socket descriptors and whose local address decodes, in descriptor order (a
// row shared by two descriptors comes twice). ns is pid's namespace inode if
// known, else 0. The rows borrow from tables.
std::vector<ListenSocket> getListenSockets(ListenTables& tables, ns_pid pid, ns_inode ns = 0);

// The namespaced bindings of pid: absent when namespace support is off, when
// pid is in the host's namespace or cannot be examined, when its container
// cannot be named (a WARN line unless quiet), or when it listens on nothing.
std::optional<Bindings> getProcessBindingsNS(ListenTables& tables, ns_pid pid, bool quiet, bool sort);

// The ids of the processes of network namespace ns (above 1, in ascending
// byte order of their /proc names) whose namespaced bindings equal want.
//
// Only a process of the same namespace can hold the same sockets, so only
// those are compared: a process elsewhere never counts, whatever its tag and
// addresses (else any container could copy another's tag and addresses and
// so hide its listeners). Each process costs one status call on its ns/net
// in the listing; a process of ns is then looked at once (one round trip
// through the process reader: its namespace again, its sockets, its
// HOSTNAME and control groups), and one whose look shows another namespace
// (its pid reused meanwhile) or whose tag differs from want's is taken no
// further. The namespace's tables are those read for the request already.
// Nothing for ns 0 or the host's namespace.
std::vector<ns_pid> getBindingsPIDs(ListenTables& tables, ns_inode ns, const std::optional<Bindings>& want,
                                    bool sort);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_NS_BINDINGS_H_
