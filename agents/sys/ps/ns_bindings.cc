#include "agents/sys/ps/ns_bindings.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "agents/sys/ps/bind_list.h"
#include "agents/sys/ps/open_files.h"
#include "core/ascii.h"
#include "core/os/os.h"
#include "log/log.h"

namespace quellor::ps {

std::vector<ListenSocket> getListenSockets(ListenTables& tables, ns_pid pid, ns_inode ns) {
  const ListenTables::LookedProcess looked = tables.WithRows(pid, ns);
  const ListenRows& listen = *looked.rows;
  std::vector<ListenSocket> out;
  for (const SocketDescriptor& socket : WalkSockets(tables.source(), looked.look)) {
    // By number, and the lines show it in decimal: the inode text of the
    // descriptor's link.
    const std::uint64_t inode = socket.inode;
    const ListenMatch match = listen.index.Match(inode);
    if (match.sockets != 0) log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, match.sockets, inode);
    if (match.row == nullptr) continue;
    if (!match.addr) {
      log::Debugf("GLS error parsing TCP address: {}", match.row->Field(kColumnLocalAddress));
      continue;
    }
    if (log::CurrentLevel() >= log::LogLevel::kDebug) {
      log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode, TcpAddrText(*match.addr));
    }
    out.push_back(ListenSocket{*match.row, *match.addr});
  }
  return out;
}

namespace {

// getProcessBindingsNS for a process whose namespace inode is ns (neither 0
// nor the host's). With only_tag set, a process whose container tag differs
// is given up before its tables and descriptors are read: its record could
// never equal one with that tag.
std::optional<Bindings> NamespacedBindings(ListenTables& tables, ns_pid pid, ns_inode ns, bool quiet, bool sort,
                                           std::string_view only_tag) {
  const ProcView& view = tables.view();
  const Result<std::string>& tag = tables.ContainerName(pid);
  if (!tag.ok()) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", tag.error());
    return std::nullopt;
  }
  if (!only_tag.empty() && *tag != only_tag) return std::nullopt;
  std::vector<std::string> addrs;
  for (const ListenSocket& socket : getListenSockets(tables, pid, ns)) {
    std::string text = TcpAddrText(socket.addr);
    if (!quiet) log::Debugf("pid {} inode {}(!={}) binding {}", pid, ns, view.host_ns, text);
    addrs.push_back(std::move(text));
  }
  std::vector<std::string> binds = sanitizedBinds(addrs, sort);
  if (binds.empty()) return std::nullopt;
  return Bindings{std::move(binds), *tag};
}

}  // namespace

std::optional<Bindings> getProcessBindingsNS(ListenTables& tables, ns_pid pid, bool quiet, bool sort) {
  const ProcView& view = tables.view();
  if (view.host_ns == 0) return std::nullopt;
  ns_inode ns = tables.NamespaceInode(pid);
  if (ns == 0 || ns == view.host_ns) return std::nullopt;
  return NamespacedBindings(tables, pid, ns, quiet, sort, {});
}

std::vector<ns_pid> getBindingsPIDs(ListenTables& tables, ns_inode ns, const std::optional<Bindings>& want,
                                    bool sort) {
  const ProcView& view = tables.view();
  if (view.host_ns == 0 || ns == 0 || ns == view.host_ns) return {};
  // Every process with its namespace in one listing; one that could not be
  // whole (past its bound) proves nothing about the others.
  Result<ProcessList> listed = tables.source().ListProcesses();
  if (!listed.ok() || listed->cut) return {};
  std::vector<ProcessEntry>& procs = listed->processes;
  std::sort(procs.begin(), procs.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
    return DecimalTextLess(a.pid, b.pid);
  });
  // Only a namespaced record can equal another, and its tag comes first in
  // its text form: processes of other containers need not be read.
  std::string_view only_tag = want ? std::string_view(want->namespace_) : std::string_view();
  const std::string want_text = String(want);
  std::vector<ns_pid> out;
  for (const ProcessEntry& p : procs) {
    const ns_pid pid = p.pid;
    if (pid <= 1 || p.net_ns != ns) continue;
    // The listing only preselects: what counts is the look, which the pid
    // may name another process by (one that ended, and its pid reused).
    // The namespace's tables are those read for the request already, if
    // they were.
    const std::uint32_t parts = kLookNamespace | kLookSockets | kLookNaming | (tables.HasRowsOf(ns) ? 0 : kLookTables);
    if (tables.NamespaceInode(pid, parts) != ns) continue;
    auto found = NamespacedBindings(tables, pid, ns, /*quiet=*/true, sort, only_tag);
    if ((found ? found->String() : std::string()) == want_text) out.push_back(pid);  // Equal
  }
  return out;
}

}  // namespace quellor::ps
