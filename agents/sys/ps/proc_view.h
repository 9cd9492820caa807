// Where discovery reads process information from, and what start-up learned.
//
// Production builds one view when the process starts (ReadStartupView() in
// process_bindings.h) and hands it to every lookup; tests point root at a
// fixture tree laid out like /proc. Every read of /proc goes through the
// view's source (proc_source.h): the one it names, else a local one over
// root.
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_VIEW_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_VIEW_H_

#include <memory>
#include <string>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_source.h"
#include "agents/sys/sock_diag.h"
#include "core/error.h"

namespace quellor::ps {

struct ProcView {
  // The /proc tree; every path discovery reads starts with it.
  std::string root = "/proc";
  // Inode of the host's network namespace (that of process 1); 0 turns
  // namespace support off. EnableNamespaces sets it.
  ns_inode host_ns = 0;
  // Why namespace support is off although the kernel has it: process 1's
  // namespace could not be examined. Empty otherwise.
  Error host_ns_error{};
  // The kernel lists every listening socket of a table before any other
  // socket (kernels 4.4 and later), so a reader that wants only listening rows
  // may stop at the first other row.
  bool listeners_first = false;
  // Names that are never taken for container names.
  LocalHostNames local_names{};
  // The kernel's socket diagnostics, opened at start-up in the helper's own
  // network namespace: the host's listening sockets come from it. Without
  // it (it could not be opened, or a test leaves it out) they are read from
  // the text tables under root.
  std::shared_ptr<sys::SockDiag> sock_diag{};
  // Inode of the helper's own network namespace, the one sock_diag answers
  // for; 0: looked up when needed.
  ns_inode own_ns = 0;
  // Where /proc is read; none: in this process, under root.
  std::shared_ptr<ProcSource> source{};

  // The source to read through.
  ProcSource& Source() const {
    if (source) return *source;
    if (!local_ || local_->root() != root) local_ = std::make_shared<LocalProcSource>(root);
    return *local_;
  }

  // Source()'s local source, made on first use (kept public so that a view
  // stays an aggregate).
  mutable std::shared_ptr<LocalProcSource> local_{};
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_VIEW_H_
