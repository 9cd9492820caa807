// The listening sockets of network namespaces, read at most once per request.
//
// One request may need the tables of several namespaces: the host's, the
// requested process's, and those of other processes of the same container.
// ListenTables reads each namespace's tables the first time they are asked
// for, keeps only their listening rows, indexes them by inode, and hands out
// the same rows to every later caller of the request.
#ifndef QUELLOR_AGENTS_SYS_PS_LISTEN_TABLES_H_
#define QUELLOR_AGENTS_SYS_PS_LISTEN_TABLES_H_

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "agents/sys/ps/socket_table.h"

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
  explicit ListenTables(const ProcView& view) : view_(view) {}
  explicit ListenTables(ProcView&&) = delete;
  ListenTables(const ListenTables&) = delete;
  ListenTables& operator=(const ListenTables&) = delete;

  const ProcView& view() const { return view_; }

  // The listening rows of the helper's own namespace (<root>/net/tcp{,6}).
  const ListenRows& Host();
  // The listening rows of the namespace of pid (<root>/<pid>/net/tcp{,6}).
  // ns is pid's namespace inode if the caller knows it, else 0.
  const ListenRows& OfProcess(ns_pid pid, ns_inode ns = 0);

  // Table files opened so far in this request (for tests and benchmarks).
  int files_read() const { return files_read_; }

 private:
  const ListenRows& Read(const std::string& dir, ns_inode ns);

  const ProcView& view_;
  std::optional<ns_inode> own_ns_;
  std::map<ns_inode, std::unique_ptr<ListenRows>> by_ns_;
  std::vector<std::unique_ptr<ListenRows>> unkeyed_;
  int files_read_ = 0;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_LISTEN_TABLES_H_
