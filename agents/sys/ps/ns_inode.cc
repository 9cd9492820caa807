/*
 * Asks the view's source for the status of a process's namespace file, then has it turn that
 * status into an inode.
 */
#include "agents/sys/ps/ns_inode.h"

namespace quellor::ps {

Result<ns_inode> NetNamespaceInode(const ProcView& view, ns_pid pid) {
  ProcSource& source = view.Source();
  Result<NamespaceStat> st = source.StatNetNamespace(pid);
  if (!st.ok()) return st.error();
  return source.NamespaceInode(pid, *st);
}

ns_inode getNetNamespaceInode(const ProcView& view, ns_pid pid) {
  Result<ns_inode> ns = NetNamespaceInode(view, pid);
  return ns.ok() ? *ns : 0;
}

}  // namespace quellor::ps
