// The confinement of the serving phase: what the helper may still do once its
// start-up is over and the first request is about to be read.
//
// Each of the two serving processes (reader.h) takes these steps once: the
// serving process, which keeps no capability, through EnterServingSandbox();
// the process reader, which keeps the two, one by one (so that its hello can
// name a step that failed), loading the filter the helper compiled for it:
//
//  - least privilege: the permitted and effective capability sets hold only
//    what the process keeps, the inheritable and ambient sets are empty,
//    no_new_privs is set (nothing the process could execute would gain
//    privileges), the process is not dumpable and may write no core file
//    (RLIMIT_CORE 0, soft and hard);
//  - a system-call filter (seccomp, compiled with libseccomp, which the
//    Debian-native build loads for that moment only and unloads again, and
//    the portable build has linked in) that allows what the process needs
//    and nothing else. Every other call fails with EPERM
//    instead of killing the process, so a path nobody foresaw turns into an
//    empty answer or a logged failure, not a dead helper; the newer calls
//    a C library falls back from (clone3, close_range, ...: FallbackCalls
//    in syscall_policy.h) fail with ENOSYS, as on a kernel without them.
//
// The helper compiles both processes' filters before it forks the reader, at
// its start, and each process loads its own, already compiled, after the
// fork: the reader at once, the serving process once its configuration and
// self-checks are done (the parameter store's child process, forked during
// the configuration, is gone by then). In a process just forked, each page
// written for the first time costs a fault (a copy of a shared page or a
// fresh one), and compiling writes many, in libseccomp and the heap.
// Loading is one system call on a program in hand, laid out as a tree of
// call numbers (FilterShape), which the kernel loads in about half the time
// of a linear program.
//
// What each filter allows is written by operation in syscall_policy.h
// (ServingPolicy, ReaderPolicy): the serving process reads its input and the
// descriptors the reader opened for it, writes standard output and standard
// error, and exchanges messages with the kernel's socket diagnostics and the
// reader, but opens nothing; the reader opens files for reading, lists
// directories, reads links and stats, and sends messages on its pair only.
// Each operation is allowed through every call a C library may make for it.
// Everything else fails, among others execve, fork and clone (no programs,
// no threads), socket, connect and bind (no new connections), ptrace and
// process_vm_readv/writev (cap_sys_ptrace stays a right to look, not to
// touch), open_by_handle_at, prctl, setrlimit and capset. Refused calls go to
// the kernel's audit log.
//
// A kernel may lack a layer: the ambient capability set (before Linux 4.3),
// no_new_privs (before 3.5, and with it the filter, which an unprivileged
// process may install only under no_new_privs), the filter (before 3.5, or
// built without seccomp), or the filter's thread sync (the seccomp() call and
// its flag, before 3.17). The helper then serves with the layers it has and
// names the missing ones in one WARN line; a layer the kernel has that fails
// stays a fatal error, named in words.
//
// What serving could otherwise load lazily is prepared before the filter:
// the time zone of the log's stamps is read once here. The host-name
// resolver is never reached from /proc data (address texts are numeric by
// construction), glibc loads no locale or character-set module in the C
// locale the helper keeps, and the unwinder's libgcc_s is linked at start.
//
// No Landlock domain: a process inside one may not inspect processes outside
// it (the kernel treats reading another process's descriptor links,
// environment and namespace links like ptrace access), which is what serving
// is for. So files are confined by the filter's read-only opens, not by path.
//
// Sanitizer builds leave the filter off (the sanitizers' own reports and leak
// checks need calls it refuses); the rest applies everywhere.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_H_

#include <linux/filter.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/quellor/sandbox/capabilities.h"
#include "agents/quellor/sandbox/syscall_policy.h"
#include "core/error.h"
#include "core/os/library.h"

namespace quellor {

// Whether EnterServingSandbox installs the system-call filter in this build.
bool SyscallFilterInBuild();

// The layers of the confinement that a kernel may not have.
enum class SandboxLayer {
  kAmbientSet,        // the ambient capability set (Linux 4.3)
  kNoNewPrivs,        // no_new_privs (Linux 3.5)
  kSyscallFilter,     // the system-call filter (seccomp filters, Linux 3.5)
  kFilterThreadSync,  // the filter's thread sync (the seccomp() call, Linux 3.17)
};

// The layer in words: "ambient capability set", "no_new_privs",
// "system-call filter", "system-call filter thread sync".
std::string_view SandboxLayerName(SandboxLayer layer);

// What the running kernel has of the layers, found out without changing
// anything: each is asked for the way a kernel without it refuses (EINVAL
// for an unknown prctl option or seccomp flag, ENOSYS for an unknown call).
struct KernelLayers {
  bool ambient_set = true;
  bool no_new_privs = true;
  bool syscall_filter = true;
  bool filter_thread_sync = true;

  static KernelLayers Probe();
};

// The least-privilege step alone: capabilities trimmed to
// os::kReaderCapabilities, no_new_privs, not dumpable, RLIMIT_CORE 0; the
// ambient set and no_new_privs only where kernel has them.
// keep names the capabilities kept (the serving helper keeps none, its
// process reader the two).
Error RestrictPrivileges(const KernelLayers& kernel, std::uint64_t keep = os::kReaderCapabilities);
inline Error RestrictPrivileges() { return RestrictPrivileges(KernelLayers::Probe()); }

// Whether the filter is installed for every thread of the process or for the
// calling thread alone (a kernel without thread sync).
enum class FilterThreads { kAll, kCallingThread };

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
// loaded while a compiler lives and unloaded with it: serving does not carry
// it (some 130 KiB resident). The portable build has it linked in
// (core/os/library.h).
class FilterCompiler {
 public:
  // Loads libseccomp (binds the linked one in the portable build), to
  // compile programs of shape. Errors name the layer ("system-call filter:
  // ...").
  static Error Open(std::unique_ptr<FilterCompiler>* out, FilterShape shape = FilterShape::kTree);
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

// Loads filter into this process; it cannot be lifted. Needs no_new_privs
// (RestrictPrivileges sets it). Refused calls go to the kernel's audit log
// where the kernel can log them (4.14 and later). With kCallingThread on a
// kernel without the seccomp() call (before 3.17), through prctl.
Error LoadSyscallFilter(const CompiledFilter& filter, FilterThreads threads);

// Compiles policy and loads it: FilterCompiler and LoadSyscallFilter in one.
Error InstallSyscallFilter(const SyscallPolicy& policy, FilterThreads threads = FilterThreads::kAll,
                           FilterShape shape = FilterShape::kTree);

// A process's confinement prepared, ready to be entered: what the kernel
// has, and the filter compiled where WantsSyscallFilter.
struct PreparedSandbox {
  KernelLayers kernel;
  std::optional<CompiledFilter> filter;
};

// The preparations: policy compiled with compiler, which is null exactly
// where !WantsSyscallFilter(kernel). Reads nothing: the entry calls it
// before the process reader's fork, while this process still holds its
// capabilities.
Result<PreparedSandbox> PrepareServingSandbox(const SyscallPolicy& policy, const KernelLayers& kernel,
                                              const FilterCompiler* compiler);

// The whole confinement, in order: PrepareForFilter, RestrictPrivileges,
// then (where the build and kernel have it) the prepared filter. Returns the layers the kernel
// lacks, which the process serves without; a failure of a layer the kernel
// has is an error that names the layer. keep as for RestrictPrivileges.
Result<std::vector<SandboxLayer>> EnterServingSandbox(const PreparedSandbox& prepared,
                                                      std::uint64_t keep = os::kReaderCapabilities);

// PrepareServingSandbox and EnterServingSandbox in one, for a process that
// does not fork between them; the filter compiled in shape.
Result<std::vector<SandboxLayer>> EnterServingSandbox(const SyscallPolicy& policy, const KernelLayers& kernel,
                                                      std::uint64_t keep = os::kReaderCapabilities,
                                                      FilterShape shape = FilterShape::kTree);
inline Result<std::vector<SandboxLayer>> EnterServingSandbox(const SyscallPolicy& policy) {
  return EnterServingSandbox(policy, KernelLayers::Probe());
}
// The parameter-store process's confinement (store_child.h), entered in
// that process once it holds no capability and before it loads its client:
// no_new_privs, not dumpable, no core files, and the filter of
// StoreChildPolicy, mapping libraries executable only where the process was
// started through the dynamic loader. The filter is compiled right there,
// in the process it is for, so that its own pid goes into it, and whatever
// process it was forked from; libseccomp is unloaded again before the
// filter is loaded, and compiling costs little beside the client's
// libraries. Returns the layers the kernel lacks (the helper's own WARN line
// names the same).
Result<std::vector<SandboxLayer>> EnterStoreChildSandbox();

// Reads what glibc would otherwise fetch on first use under a filter (the
// time zone of the log's stamps, which the environment may name);
// EnterServingSandbox does it first.
void PrepareForFilter();

// The message of the one WARN line that names the missing layers:
// "Serving without sandbox layers this kernel lacks: " and their names,
// joined by ", ".
std::string ServingWithoutMessage(const std::vector<SandboxLayer>& missing);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_H_
