#include "agents/sys/ps/listen_tables.h"

#include <string>

#include "agents/sys/ps/diag_rows.h"
#include "agents/sys/ps/container_name.h"
#include "agents/sys/ps/open_files.h"
#include "agents/sys/ps/socket_table.h"
#include "log/log.h"

namespace quellor::ps {

const ListenRows& ListenTables::Keep(std::unique_ptr<ListenRows> rows, ns_inode ns, bool keyed) {
  // The rows stay put on the heap when their pointer moves, so this reference holds however the
  // containers grow.
  const ListenRows& ref = *rows;
  if (ns != 0 && keyed) {
    // Host and OfProcess look ns up first, so no rows already handed out are replaced here.
    by_ns_[ns] = std::move(rows);
  } else {
    unkeyed_.push_back(std::move(rows));
  }
  return ref;
}

ListenTables::Looked& ListenTables::LookedAt(ns_pid pid, std::uint32_t parts) {
  auto it = looks_.find(pid);
  if (it != looks_.end()) return it->second;
  Looked& l = looks_[pid];
  l.look = source_.Look(pid, PartsOrDefault(parts));
  // Taken apart here, once. Every step of the request that needs pid's
  // namespace or socket descriptors (the walk of GetProcessBindings,
  // getProcessBindingsNS, the scan of the namespace's processes) reads this
  // one look, never another, and would work the same inode and the same
  // order out of it: what it finds here is what it read for itself.
  l.ns = l.look.ns.ok() ? *l.look.ns : 0;
  PutInNameOrder(l.look);
  return l;
}

std::uint32_t ListenTables::PartsOrDefault(std::uint32_t parts) const {
  if (parts != 0) return parts;
  return view_.host_ns != 0 ? kLookAll : kLookSockets;
}

void ListenTables::AskAhead(ns_pid pid, std::uint32_t parts) {
  // Elsewhere the host's tables are opened through the source first, and a
  // look asked ahead would only be let go of and asked again.
  if (!view_.sock_diag || view_.own_ns == 0 || looks_.count(pid) != 0) return;
  source_.AskAheadLook(pid, PartsOrDefault(parts));
}

const ProcessLook& ListenTables::Look(ns_pid pid, std::uint32_t parts) { return LookedAt(pid, parts).look; }

ns_inode ListenTables::NamespaceInode(ns_pid pid, std::uint32_t parts) { return LookedAt(pid, parts).ns; }

ListenTables::LookedProcess ListenTables::Requested(ns_pid pid) {
  if (view_.host_ns == 0) return LookedProcess{LookedAt(pid, 0).look};
  return WithRows(pid);
}

ListenTables::LookedProcess ListenTables::WithRows(ns_pid pid, ns_inode ns) {
  Looked& l = LookedAt(pid, 0);
  return LookedProcess{l.look, l.ns, &OfProcess(pid, ns)};
}

const Result<std::string>& ListenTables::ContainerName(ns_pid pid) {
  Looked& l = LookedAt(pid, 0);
  if (!l.name) l.name = ContainerNameOf(view_, l.look);
  return *l.name;
}

const ListenRows& ListenTables::Read(ns_pid pid, ns_inode ns) {
  TableMode mode = view_.listeners_first ? TableMode::kListeningPrefix : TableMode::kListeningRows;
  SocketTable table;
  if (pid == kOwnProcess) {
    files_read_ += 2;
    bool opened = ReadNamespaceTables(source_, pid, mode, &table);
    return Keep(std::make_unique<ListenRows>(std::move(table)), ns, opened);
  }
  // A process's tables come with its look, and are read once: its rows
  // stay with it.
  Looked& l = LookedAt(pid, 0);
  if (l.rows != nullptr) return *l.rows;
  files_read_ += 2;
  bool opened = ReadNamespaceTables(source_, pid, std::move(l.look.tcp), std::move(l.look.tcp6), mode, &table);
  l.look.tcp = ProcessLook::NotLooked();
  l.look.tcp6 = ProcessLook::NotLooked();
  // A table that could not be opened (the process is gone) is no answer for
  // the other processes of its namespace.
  l.rows = &Keep(std::make_unique<ListenRows>(std::move(table)), ns, opened);
  return *l.rows;
}

const ListenRows& ListenTables::Host(ns_pid target) {
  if (!own_ns_ && view_.own_ns != 0) own_ns_ = view_.own_ns;
  if (!own_ns_) {
    Result<NamespaceStat> st = source_.StatNetNamespace(kOwnProcess);
    own_ns_ = st.ok() ? st->inode : 0;
  }
  if (*own_ns_ != 0) {
    auto it = by_ns_.find(*own_ns_);
    if (it != by_ns_.end()) return *it->second;
  }
  if (view_.sock_diag) {
    Result<std::unique_ptr<ListenRows>> rows = Dumped(target);
    if (rows.ok()) return Keep(std::move(*rows), *own_ns_, true);
    log::Debugf("Reading {}/net/tcp and tcp6: socket diagnostics failed: {}", source_.root(), rows.error());
  } else {
    log::Debugf("Reading {}/net/tcp and tcp6: no socket diagnostics", source_.root());
  }
  return Read(kOwnProcess, *own_ns_);
}

Result<std::unique_ptr<ListenRows>> ListenTables::Dumped(ns_pid target) {
  ListenerDumps dumps(*view_.sock_diag);
  SocketTable table;
  if (Error err = dumps.ReadFirst(&table)) return err;
  auto rows = std::make_unique<ListenRows>(std::move(table));
  if (dumps.whole() || (target != 0 && EverySocketNamed(target, *rows))) return rows;
  // Moving the table leaves its rows where they are; the index over them
  // is made again once the further dumps have added theirs.
  table = std::move(rows->table);
  rows.reset();
  if (Error err = dumps.ReadOn(&table)) return err;
  return std::make_unique<ListenRows>(std::move(table));
}

bool ListenTables::EverySocketNamed(ns_pid target, const ListenRows& rows) {
  // A look that holds no descriptors (the process is gone) gives no
  // answer whatever the rows.
  const ProcessLook& look = Look(target);
  if (!look.sockets.ok()) return true;
  for (const SocketDescriptor& s : look.sockets->sockets) {
    if (rows.index.Find(s.inode).empty()) return false;
  }
  return true;
}

const ListenRows& ListenTables::OfProcess(ns_pid pid, ns_inode ns) {
  if (ns == 0) ns = NamespaceInode(pid);
  if (ns != 0) {
    auto it = by_ns_.find(ns);
    if (it != by_ns_.end()) return *it->second;
  }
  return Read(pid, ns);
}

}  // namespace quellor::ps
