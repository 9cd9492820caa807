// The listening sockets of network namespaces, read at most once per request.
//
// One request may need the tables of several namespaces: the host's, the
// requested process's, and those of other processes of the same container.
// ListenTables reads each namespace's tables the first time they are asked
// for, keeps only their listening rows, indexes them by inode, and hands out
// the same rows to every later caller of the request.
//
// Where the rows come from:
//
// - The helper's own namespace (the host's) is asked through the kernel's
//   socket diagnostics (sys::SockDiag), opened once at start-up: one dump of
//   the listening IPv4 sockets and one of the IPv6 ones. The kernel then
//   walks only its listening hash. A text table cannot be read that way:
//   after its listening rows the kernel looks for the table's next row by
//   walking every connection of the machine, and a table without
//   connections of its own (tcp6 on an all-IPv4 host) costs that whole walk.
//   The dumps yield the rows the text tables would show (same address,
//   state and inode texts), so answers and log lines do not depend on the
//   route. Should the dumps fail, or the socket be missing, the request
//   falls back to the text tables, with one DEBUG line.
// - Any other namespace is read from /proc/PID/net/tcp and tcp6. A
//   diagnostics socket answers only for the namespace it was created in;
//   asking another one would mean entering it, which takes a privilege the
//   helper does not hold, and namespaces come and go while it runs. On a
//   kernel that lists listening sockets first, a table is read up to its
//   first row in another state (TableMode::kListeningPrefix).
//
// Either way a listening part that came in more than one piece is read
// again until the readings show every socket that stayed (walk_readings.h),
// and the rows of one socket that the kernel showed twice count once
// (ListenIndex).
//
// The same object holds the request's looks at processes (ProcSource::Look):
// one per process, taken the first time the request needs anything of it, so
// that everything the request learns about a pid (its namespace, sockets,
// tables, container name) comes from one handle on one process. A look is
// taken apart once, as it comes: its namespace inode checked, its socket
// descriptors put in name order (open_files.h); every step of the request
// that needs them reads them from there.
#ifndef QUELLOR_AGENTS_SYS_PS_LISTEN_TABLES_H_
#define QUELLOR_AGENTS_SYS_PS_LISTEN_TABLES_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "agents/sys/ps/listen_index.h"
#include "agents/sys/ps/socket_rows.h"

namespace quellor::ps {

// The listening rows of one namespace (tcp rows, then tcp6 rows).
struct ListenRows {
  explicit ListenRows(SocketTable t) : table(std::move(t)), index(table) {}
  ListenRows(const ListenRows&) = delete;
  ListenRows& operator=(const ListenRows&) = delete;

  SocketTable table;
  ListenIndex index;
};

class ListenTables {
 public:
  // The view must outlive the tables.
  explicit ListenTables(const ProcView& view) : view_(view), source_(view.Source()) {}
  explicit ListenTables(ProcView&&) = delete;
  ListenTables(const ListenTables&) = delete;
  ListenTables& operator=(const ListenTables&) = delete;

  const ProcView& view() const { return view_; }
  ProcSource& source() const { return source_; }

  // The listening rows of the helper's own namespace: from the view's
  // socket diagnostics, else from <root>/net/tcp{,6}.
  //
  // With a target, a family whose first dump came in pieces is dumped
  // again only when one of the target's socket descriptors names no socket
  // of the first dumps. That cannot lose a listener of the target: further
  // dumps only add rows to the first ones (walk_readings.h). A descriptor
  // whose inode names one socket of the first dumps keeps it, as a further
  // row of that socket counts once; a row of another socket with that
  // inode would make it name two and so none, never a listener it did not
  // name already. One whose inode names two sockets or more names none
  // whatever is added. Only a descriptor that names none can be a listener
  // that the first dumps passed over. The count of listeners in the
  // summary line is then that of the first dumps.
  const ListenRows& Host(ns_pid target = 0);
  // The listening rows of the namespace of pid (<root>/<pid>/net/tcp{,6}).
  // ns is pid's namespace inode if the caller knows it, else 0.
  const ListenRows& OfProcess(ns_pid pid, ns_inode ns = 0);

  // The request's look at pid: taken on first use with parts (by default
  // everything a lookup may need: with namespace support on, all parts;
  // else its sockets); later calls get that same look, whatever they ask.
  // Its socket descriptors are in name order (PutInNameOrder).
  const ProcessLook& Look(ns_pid pid, std::uint32_t parts = 0);
  // The requested process as a lookup needs it, from its look: the look
  // (Look), and with namespace support on its namespace inode (0 when it
  // cannot be told) and its namespace's listening rows (OfProcess); with
  // support off, 0 and none.
  struct LookedProcess {
    const ProcessLook& look;
    ns_inode ns = 0;
    const ListenRows* rows = nullptr;
  };
  LookedProcess Requested(ns_pid pid);
  // pid's look and the listening rows of its namespace (OfProcess), ns as
  // there; whether or not namespace support is on.
  LookedProcess WithRows(ns_pid pid, ns_inode ns = 0);
  // Asks the source ahead for the look that Look(pid, parts) will take
  // (ProcSource::AskAheadLook), when the host's rows come from the socket
  // diagnostics: then nothing else goes to the source before the look is
  // taken, and the source works on it while the kernel dumps the sockets.
  void AskAhead(ns_pid pid, std::uint32_t parts = 0);
  // Whether the rows of namespace ns were read in this request.
  bool HasRowsOf(ns_inode ns) const { return ns != 0 && by_ns_.count(ns) != 0; }
  // pid's namespace inode as its look shows it (the look taken with parts,
  // as Look, if it was not yet); 0 when it cannot be told.
  ns_inode NamespaceInode(ns_pid pid, std::uint32_t parts = 0);
  // getContainerName of pid's look, worked out once.
  const Result<std::string>& ContainerName(ns_pid pid);

  // Table files opened so far in this request (for tests and benchmarks).
  int files_read() const { return files_read_; }

 private:
  struct Looked {
    ProcessLook look;
    ns_inode ns = 0;                   // the look's namespace inode; 0 when it cannot be told
    const ListenRows* rows = nullptr;  // the rows read from its tables
    std::optional<Result<std::string>> name;
  };
  Looked& LookedAt(ns_pid pid, std::uint32_t parts);
  std::uint32_t PartsOrDefault(std::uint32_t parts) const;
  const ListenRows& Read(ns_pid pid, ns_inode ns);
  const ListenRows& Keep(std::unique_ptr<ListenRows> rows, ns_inode ns, bool keyed);
  // The rows of the socket diagnostics, as Host(target) takes them.
  Result<std::unique_ptr<ListenRows>> Dumped(ns_pid target);
  // Whether every socket descriptor of target's look names a socket of rows.
  bool EverySocketNamed(ns_pid target, const ListenRows& rows);

  const ProcView& view_;
  ProcSource& source_;
  std::optional<ns_inode> own_ns_;
  std::map<ns_inode, std::unique_ptr<ListenRows>> by_ns_;
  std::vector<std::unique_ptr<ListenRows>> unkeyed_;
  std::map<ns_pid, Looked> looks_;
  int files_read_ = 0;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_LISTEN_TABLES_H_
