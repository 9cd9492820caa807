// The confinement of the helper's processes: what each gives up for good
// before it reads what it is there to read.
//
// Each process of the helper (reader/reader.h, store/store.h, and the
// serving process of entry.h) takes the same steps, in the order of
// kConfinementSteps, each once:
//
//  - least privilege: the permitted and effective capability sets hold only
//    what the process keeps (every caller names it: capabilities.h), the
//    inheritable and ambient sets are empty, no_new_privs is set (nothing
//    the process could execute would gain privileges), the process is not
//    dumpable and may write no core file (RLIMIT_CORE 0, soft and hard);
//  - its system-call filter (filter.h), compiled from its policy
//    (syscall_policy.h), that allows what the process needs and nothing
//    else.
//
// The serving process and the store child enter their sandbox with
// EnterSandbox, whose errors name the step in words; the process reader
// takes the steps one by one (TakeConfinementStep), so that its hello can
// say which one failed.
//
// The helper compiles the filters of its serving process and of its process
// reader before it forks the reader, at its start, and each process loads
// its own after the fork (filter.h says why): the reader at once, the
// serving process once its configuration and self-checks are done (the
// store child, forked during the configuration, is gone by then). The store
// child compiles its own filter, in the process it is for (store/store.h).
//
// What each filter allows is written by operation in syscall_policy.h
// (ServingPolicy, ReaderPolicy, StoreChildPolicy): the serving process reads
// its input and the descriptors the reader opened for it, writes standard
// output and standard error, and exchanges messages with the kernel's socket
// diagnostics and the reader, but opens nothing; the reader opens files for
// reading, lists directories, reads links and stats, and sends messages on
// its pair only. Each operation is allowed through every call a C library
// may make for it. Everything else fails, among others execve, fork and
// clone (no programs, no threads), socket, connect and bind (no new
// connections), ptrace and process_vm_readv/writev (cap_sys_ptrace stays a
// right to look, not to touch), open_by_handle_at, prctl, setrlimit and
// capset.
//
// A kernel may lack a layer of this (layers.h): the process then goes on
// with the layers it has, and EnterSandbox returns the missing ones.
//
// What a filtered process could otherwise load lazily is prepared before the
// filter: the time zone of the log's stamps is read once in EnterSandbox.
// The host-name resolver is never reached from /proc data (address texts are
// numeric by construction), glibc loads no locale or character-set module in
// the C locale the helper keeps, and the unwinder's libgcc_s is linked at
// start.
//
// No Landlock domain: a process inside one may not inspect processes outside
// it (the kernel treats reading another process's descriptor links,
// environment and namespace links like ptrace access), which is what the
// reader is for. So files are confined by the filter's read-only opens, not
// by path.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_SANDBOX_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_SANDBOX_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/quellor/sandbox/filter.h"
#include "agents/quellor/sandbox/layers.h"
#include "agents/quellor/sandbox/syscall_policy.h"
#include "core/error.h"

namespace quellor {

// One step of a process's confinement.
enum class ConfinementStep : std::uint8_t {
  kCapabilities,   // only the capabilities kept; inheritable and ambient sets empty
  kNoNewPrivs,     // where the kernel has it
  kNotDumpable,
  kNoCoreFiles,
  kSyscallFilter,  // where a filter is given
};

// Every step, in the order each process takes them.
inline constexpr ConfinementStep kConfinementSteps[] = {
    ConfinementStep::kCapabilities, ConfinementStep::kNoNewPrivs, ConfinementStep::kNotDumpable,
    ConfinementStep::kNoCoreFiles, ConfinementStep::kSyscallFilter,
};

// The step in words, as its errors begin: "capability sets", "no_new_privs",
// "not dumpable", "no core files", "system-call filter".
std::string_view ConfinementStepName(ConfinementStep step);

// Takes step for a process on kernel that keeps the capabilities keep and
// loads filter (null: none) as its last step. Without thread sync in the
// kernel, the filter covers the calling thread alone, so a process of more
// than one thread is refused then. Errors name the step (the capability
// step's name the set: capabilities.h).
Error TakeConfinementStep(ConfinementStep step, const KernelLayers& kernel, std::uint64_t keep,
                          const CompiledFilter* filter);

// Every step but the filter.
Error RestrictPrivileges(const KernelLayers& kernel, std::uint64_t keep);

// A process's confinement prepared, ready to be entered: what the kernel
// has, and the filter compiled where WantsSyscallFilter.
struct PreparedSandbox {
  KernelLayers kernel;
  std::optional<CompiledFilter> filter;
};

// The preparations: policy compiled with compiler, which is null exactly
// where !WantsSyscallFilter(kernel). Reads nothing: the entry calls it
// before the process reader's fork, while the helper still holds its
// capabilities.
Result<PreparedSandbox> PrepareSandbox(const SyscallPolicy& policy, const KernelLayers& kernel,
                                       const FilterCompiler* compiler);

// The whole confinement, each step of kConfinementSteps, the prepared filter
// where the build and kernel have one. Returns the layers the kernel lacks,
// which the process goes on without; a failure of a layer the kernel has is
// an error that names the layer. keep as for TakeConfinementStep.
Result<std::vector<SandboxLayer>> EnterSandbox(const PreparedSandbox& prepared, std::uint64_t keep);

// PrepareSandbox and EnterSandbox in one, for a process that does not fork
// between them; the filter compiled in shape.
Result<std::vector<SandboxLayer>> EnterSandbox(const SyscallPolicy& policy, const KernelLayers& kernel,
                                               std::uint64_t keep, FilterShape shape);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_SANDBOX_H_
