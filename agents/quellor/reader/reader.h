// The process reader: the one process of the helper that holds a privilege.
//
// Holds: cap_dac_read_search and cap_sys_ptrace (os::kReaderCapabilities), and
// its end of a SOCK_SEQPACKET pair; nothing else is open.
// Is given: fixed-size records of numbers (wire.h), from the serving
// process only.
// May do: what ReaderPolicy (syscall_policy.h) allows, under no_new_privs,
// not dumpable, no core files (the steps of sandbox.h).
//
// When the helper starts, before it reads a single option, the serving
// process forks the reader (confined_child.h) and gives up every capability
// itself: nothing the helper parses (options, environment, parameter store,
// requests) is parsed by a process that holds one. What start-up needs the
// capabilities for (process 1's network namespace) it asks the reader. The
// reader does four things with the records, every path formatted by itself
// from a pid it has checked, all of them the discovery's own LocalProcSource
// (agents/sys/ps/proc_source.h):
//
//  - list /proc: each process's pid and the inode of its network namespace;
//  - stat /proc/PID/ns/net (or its own, which is the serving process's);
//  - open net/tcp or net/tcp6 of its own namespace and pass the descriptor
//    back (SCM_RIGHTS);
//  - take one look at a process through one descriptor of /proc/PID: its
//    namespace, its socket descriptors as numbers, and for a process
//    elsewhere its tables, the first HOSTNAME entry's value (bounded) and
//    its control groups (ps::kLookNamespace and the others say which for which process).
//
// It interprets nothing that another process wrote (it finds a HOSTNAME
// entry by a byte search and reads its own readlink of a socket's link),
// writes no log (the serving process writes every line, with its own pid),
// and refuses any other record with kRefused, a zero-length one too. It
// ends when the pair ends, and with the serving process (parent-death
// signal).
#ifndef QUELLOR_AGENTS_QUELLOR_READER_READER_H_
#define QUELLOR_AGENTS_QUELLOR_READER_READER_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "agents/quellor/sandbox/confined_child.h"
#include "agents/quellor/sandbox/filter.h"
#include "agents/quellor/sandbox/layers.h"
#include "agents/sys/ps/proc_source.h"
#include "core/error.h"
#include "core/os/os.h"

namespace quellor::reader {

// The reader's bounds: its local source's (by default discovery's own).
using Limits = ps::SourceLimits;

// Answers requests on sock until the pair ends (returns) or a send fails
// (returns its error). Unconfined: the caller confines the process.
Error Serve(int sock, const Limits& limits = {});

// The reader before its fork: the pair, and the reader's filter compiled by
// the serving process (filter.h says why before the fork).
struct Prepared {
  ChildChannel channel;  // parent_end: the serving process's; child_end: the reader's
  KernelLayers kernel;
  std::optional<CompiledFilter> filter;  // none where !WantsSyscallFilter(kernel)
};

// Makes the pair and compiles the reader's filter (ReaderPolicy of its end)
// with compiler, which is null exactly where !WantsSyscallFilter(kernel).
Result<Prepared> PrepareReader(const KernelLayers& kernel, const FilterCompiler* compiler);

// The reader process, as the serving process holds it: its end of the pair
// and the reader's pid.
using Started = ForkedChild;

// Forks the reader (confined_child.h). The child closes every descriptor but
// its end of the pair, confines itself (the steps of sandbox.h: the two
// capabilities, no_new_privs where kernel has it, not dumpable, no core
// files, its filter where one was compiled), sends its Hello (naming the
// step that failed, if one did, or that the serving process had ended
// first) and serves. The serving process reads that Hello with
// ReaderClient::AwaitHello.
Result<Started> StartReader(Prepared prepared);

}  // namespace quellor::reader

#endif  // QUELLOR_AGENTS_QUELLOR_READER_READER_H_
