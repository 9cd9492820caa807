#include "agents/sys/ps/startup_view.h"

#include <string>

#include "agents/sys/ps/ns_support.h"
#include "agents/sys/ps/socket_table.h"

namespace quellor::ps {

ProcView ReadStartupView() {
  // Opened here, in the helper's own namespace and before it serves; when it
  // cannot be, every request reads the text tables instead.
  std::shared_ptr<sys::SockDiag> sock_diag;
  if (Result<sys::SockDiag> diag = sys::SockDiag::Open(); diag.ok()) {
    sock_diag = std::make_shared<sys::SockDiag>(std::move(*diag));
  }
  auto local = std::make_shared<LocalProcSource>();
  ProcView view = ReadLocalStartupView(*local, local, std::move(sock_diag));
  EnableNamespaces(&view, *local);
  return view;
}

ProcView ReadLocalStartupView(LocalProcSource& startup, std::shared_ptr<ProcSource> source,
                              std::shared_ptr<sys::SockDiag> sock_diag) {
  ProcView view;
  view.source = std::move(source);
  view.local_names = LocalHostNames::OfThisMachine();
  if (Result<std::string> release = startup.ReadOsRelease(); release.ok()) {
    view.listeners_first = KernelListsListenersFirst(*release);
  }
  if (sock_diag) {
    view.sock_diag = std::move(sock_diag);
    if (Result<NamespaceStat> own = startup.StatNetNamespace(kOwnProcess); own.ok()) view.own_ns = own->inode;
  }
  return view;
}

}  // namespace quellor::ps
