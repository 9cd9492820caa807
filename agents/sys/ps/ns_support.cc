/*
 * Uses host_ns as both result and switch: 0 means off, and a value once set is not replaced. A
 * release that cannot be read or parsed counts as too old; process 1 is then not examined and
 * host_ns_error stays as it was.
 */
#include "agents/sys/ps/ns_support.h"

#include "agents/sys/ps/ns_inode.h"
#include "core/version/version.h"

namespace quellor::ps {

void EnableNamespaces(ProcView* view, LocalProcSource& startup) {
  if (view->host_ns != 0) return;
  if (KernelHasNetNamespaces(startup)) EnableHostNamespace(view);
}

bool KernelHasNetNamespaces(LocalProcSource& startup) {
  Result<std::string> release = startup.ReadOsRelease();
  if (!release.ok()) return false;
  Result<version::Version> v = version::NewGeneric(*release);
  return v.ok() && version::Compare(*v, version::Version("3.0.0")) >= 0;
}

void EnableHostNamespace(ProcView* view) {
  if (view->host_ns != 0) return;
  Result<ns_inode> host = NetNamespaceInode(*view, 1);
  if (host.ok()) {
    view->host_ns = *host;
    view->host_ns_error = Error();
  } else {
    view->host_ns_error = host.error();
  }
}

}  // namespace quellor::ps
