#include "agents/sys/ps/ns_inode.h"

#include <sys/stat.h>

namespace quellor::ps {

Result<ns_inode> NetNamespaceInode(const ProcView& view, ns_pid pid) {
  ProcSource& source = view.Source();
  return NamespaceInodeOf(source, pid, source.StatNetNamespace(pid));
}

Result<ns_inode> NamespaceInodeOf(const ProcSource& source, ns_pid pid, const Result<NamespaceStat>& st) {
  if (!st.ok()) return st.error();
  if (!S_ISREG(st->mode) && !S_ISLNK(st->mode)) {
    return Error(ErrorCode::kInvalid, "stat " + source.NamespacePath(pid) + ": not a namespace file");
  }
  if (st->inode == 0) return Error(ErrorCode::kInvalid, "stat " + source.NamespacePath(pid) + ": no inode number");
  return st->inode;
}

ns_inode getNetNamespaceInode(const ProcView& view, ns_pid pid) {
  Result<ns_inode> ns = NetNamespaceInode(view, pid);
  return ns.ok() ? *ns : 0;
}

}  // namespace quellor::ps
