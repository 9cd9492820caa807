// The system-call filter of a confined process: a policy (syscall_policy.h)
// compiled into the kernel's program, and that program loaded.
//
// The filter is compiled with libseccomp, which the Debian-native build
// loads for that moment only and unloads again, and the portable build has
// linked in (core/os/library.h). It allows what the policy allows and
// nothing else. Every other call fails with EPERM instead of killing the
// process, so a path nobody foresaw turns into an empty answer or a logged
// failure, not a dead helper; the newer calls a C library falls back from
// (clone3, close_range, ...: FallbackCalls in syscall_policy.h) fail with
// ENOSYS, as on a kernel without them. Refused calls go to the kernel's
// audit log.
//
// Compiling and loading are apart because a process just forked pays a
// fault for each page it writes for the first time (a copy of a shared page
// or a fresh one), and compiling writes many, in libseccomp and the heap:
// the helper compiles the filters of its serving process and of its process
// reader before it forks the reader, and each process loads its own, already
// compiled, with one system call. The program is laid out as a tree of call
// numbers (FilterShape), which the kernel loads in about half the time of a
// linear program.
//
// Sanitizer builds leave the filter off (the sanitizers' own reports and leak
// checks need calls it refuses): SyscallFilterInBuild.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_FILTER_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_FILTER_H_

#include <linux/filter.h>

#include <memory>
#include <string_view>
#include <vector>

#include "agents/quellor/sandbox/layers.h"
#include "agents/quellor/sandbox/syscall_policy.h"
#include "core/error.h"
#include "core/os/library.h"

namespace quellor {

// Whether a confined process of this build installs its system-call filter.
bool SyscallFilterInBuild();

// Whether a process confined on kernel gets a system-call filter: where this
// build installs one (SyscallFilterInBuild) and the kernel has filters and
// no_new_privs (an unprivileged process may install a filter only under it).
bool WantsSyscallFilter(const KernelLayers& kernel);

// How a compiled program finds a call's rules. Both shapes allow and refuse
// exactly the same calls; they differ in how many instructions a call runs
// through, and so in what the kernel's load costs.
//  - kTree: the calls sorted by number in a binary tree (libseccomp's
//    optimisation level 2, libseccomp 2.5): a handful of comparisons for any
//    call. Since Linux 5.11 a load runs the program over every call number
//    of every architecture the kernel serves (to cache the calls whose
//    answer never changes), so the short walk makes the load cheaper too.
//  - kLinear: one comparison after the other, in libseccomp's own order.
enum class FilterShape { kTree, kLinear };

// "tree", "linear".
std::string_view FilterShapeName(FilterShape shape);

// A filter compiled into the kernel's program, ready to be loaded.
struct CompiledFilter {
  std::vector<sock_filter> program;
  FilterShape shape = FilterShape::kLinear;  // the shape it came out in
};

// Compiles policies into filters. In the Debian-native build libseccomp is
// loaded while a compiler lives and unloaded with it: a confined process
// does not carry it (some 130 KiB resident).
class FilterCompiler {
 public:
  // Loads libseccomp (binds the linked one in the portable build), to
  // compile programs of shape. Errors name the layer ("system-call filter:
  // ...").
  static Result<std::unique_ptr<FilterCompiler>> Open(FilterShape shape);
  ~FilterCompiler();

  // The filter that allows what policy allows and refuses everything else
  // with EPERM (calls of another architecture too), but FallbackCalls with
  // ENOSYS where policy does not allow them. kThisProcess checks name
  // the calling process. A policy that limits an operation without
  // descriptors to some descriptors is refused (kInvalid). A library that
  // cannot build the tree (one before 2.5) gives the linear program, which
  // means the same: CompiledFilter::shape tells.
  Result<CompiledFilter> Compile(const SyscallPolicy& policy) const;

  struct Api;  // the functions of libseccomp it calls

 private:
  FilterCompiler(std::unique_ptr<os::Library> lib, std::unique_ptr<Api> api, FilterShape shape);
  std::unique_ptr<os::Library> lib_;
  std::unique_ptr<Api> api_;
  FilterShape shape_;
};

// Whether the filter is installed for every thread of the process or for the
// calling thread alone (a kernel without thread sync).
enum class FilterThreads { kAll, kCallingThread };

// Loads filter into this process; it cannot be lifted. Needs no_new_privs
// (the confinement's steps set it first: sandbox.h). Refused calls go to the
// kernel's audit log where the kernel can log them (4.14 and later). With
// kCallingThread on a kernel without the seccomp() call (before 3.17),
// through prctl.
Error LoadSyscallFilter(const CompiledFilter& filter, FilterThreads threads);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_FILTER_H_
