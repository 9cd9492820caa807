// Where discovery reads process information from, and what start-up learned.
//
// Production builds one view when the process starts (startup_view.h) and
// hands it to every lookup; tests give it a local source over a fixture tree
// laid out like /proc. Every read of /proc goes through the view's source
// (proc_source.h), and a view has one: there is no other way in.
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_VIEW_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_VIEW_H_

#include <memory>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/local_host_names.h"
#include "agents/sys/ps/proc_source.h"
#include "agents/sys/sock_diag.h"
#include "core/error.h"

namespace quellor::ps {

struct ProcView {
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
  // the source's text tables.
  std::shared_ptr<sys::SockDiag> sock_diag{};
  // Inode of the helper's own network namespace, the one sock_diag answers
  // for; 0: looked up when needed.
  ns_inode own_ns = 0;
  // Where /proc is read. Required: a view without one reads nothing, and a
  // lookup through it ends the process (Source()).
  std::shared_ptr<ProcSource> source{};

  // The source to read through. A view that was given none is a fault of
  // its maker: one FATAL line, and the process ends (exit status 1), rather
  // than a lookup that opens /proc where it must not, or answers empty.
  ProcSource& Source() const {
    if (!source) NoSource();
    return *source;
  }
  // Writes that FATAL line and ends the process.
  [[noreturn]] static void NoSource();
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_VIEW_H_
