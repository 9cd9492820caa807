#include "agents/quellor/sandbox/sandbox.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "agents/quellor/sandbox/capabilities.h"
#include "core/os/os.h"

namespace quellor {
namespace {

// Without thread sync the filter covers the calling thread alone (and the
// threads it starts later, which the filter refuses to start anyway). That
// is enough only in a process of one thread: the helper's are, since
// nothing in them starts a thread (the parameter store's client runs in a
// child process of its own). The count is checked all the same, so that a
// thread some library left running fails the start instead of going on
// unfiltered.
Error CheckSingleThreaded() {
  std::vector<std::string> tasks;
  if (Error err = os::ListDir("/proc/self/task", &tasks)) return err;
  if (tasks.size() != 1) {
    return Error(ErrorCode::kInvalid, fmt::format("{} threads and no thread sync in this kernel: all but one "
                                                  "would run unfiltered",
                                                  tasks.size()));
  }
  return Error();
}

Error LoadFilter(const KernelLayers& kernel, const CompiledFilter& filter) {
  if (kernel.filter_thread_sync) return LoadSyscallFilter(filter, FilterThreads::kAll);
  if (Error err = CheckSingleThreaded()) {
    return WithContext(err, ConfinementStepName(ConfinementStep::kSyscallFilter));
  }
  return LoadSyscallFilter(filter, FilterThreads::kCallingThread);
}

// Reads what glibc would otherwise fetch on first use under a filter.
void PrepareForFilter() {
  // localtime_r reads the zone file once, on its first call; tzset does that
  // now, while files may still be opened.
  ::tzset();
}

}  // namespace

std::string_view ConfinementStepName(ConfinementStep step) {
  switch (step) {
    case ConfinementStep::kCapabilities: return "capability sets";
    case ConfinementStep::kNoNewPrivs: return SandboxLayerName(SandboxLayer::kNoNewPrivs);
    case ConfinementStep::kNotDumpable: return "not dumpable";
    case ConfinementStep::kNoCoreFiles: return "no core files";
    case ConfinementStep::kSyscallFilter: return SandboxLayerName(SandboxLayer::kSyscallFilter);
  }
  return "?";
}

Error TakeConfinementStep(ConfinementStep step, const KernelLayers& kernel, std::uint64_t keep,
                          const CompiledFilter* filter) {
  const std::string_view words = ConfinementStepName(step);
  switch (step) {
    case ConfinementStep::kCapabilities:
      // KeepOnlyCapabilities passes over a missing ambient set itself, and
      // names the set it could not change.
      return KeepOnlyCapabilities(keep);
    case ConfinementStep::kNoNewPrivs:
      if (kernel.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return WithContext(SystemError("prctl", "PR_SET_NO_NEW_PRIVS", errno), words);
      }
      return Error();
    case ConfinementStep::kNotDumpable:
      if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return WithContext(SystemError("prctl", "PR_SET_DUMPABLE", errno), words);
      }
      return Error();
    case ConfinementStep::kNoCoreFiles: {
      const rlimit no_core{0, 0};
      if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
        return WithContext(SystemError("setrlimit", "RLIMIT_CORE", errno), words);
      }
      return Error();
    }
    case ConfinementStep::kSyscallFilter:
      return filter != nullptr ? LoadFilter(kernel, *filter) : Error();
  }
  return Error(ErrorCode::kInvalid, "no such step");
}

Error RestrictPrivileges(const KernelLayers& kernel, std::uint64_t keep) {
  for (ConfinementStep step : kConfinementSteps) {
    if (step == ConfinementStep::kSyscallFilter) continue;
    if (Error err = TakeConfinementStep(step, kernel, keep, nullptr)) return err;
  }
  return Error();
}

Result<PreparedSandbox> PrepareSandbox(const SyscallPolicy& policy, const KernelLayers& kernel,
                                       const FilterCompiler* compiler) {
  PreparedSandbox out{.kernel = kernel, .filter = std::nullopt};
  if (compiler == nullptr) return out;
  Result<CompiledFilter> filter = compiler->Compile(policy);
  if (!filter.ok()) return filter.error();
  out.filter = std::move(*filter);
  return out;
}

Result<std::vector<SandboxLayer>> EnterSandbox(const PreparedSandbox& prepared, std::uint64_t keep) {
  PrepareForFilter();
  const KernelLayers& kernel = prepared.kernel;
  const bool filtered = WantsSyscallFilter(kernel);
  std::vector<SandboxLayer> missing;
  if (!kernel.ambient_set) missing.push_back(SandboxLayer::kAmbientSet);
  if (!kernel.no_new_privs) missing.push_back(SandboxLayer::kNoNewPrivs);
  if (SyscallFilterInBuild() && !filtered) missing.push_back(SandboxLayer::kSyscallFilter);
  if (filtered && !kernel.filter_thread_sync) missing.push_back(SandboxLayer::kFilterThreadSync);
  const CompiledFilter* filter = filtered && prepared.filter ? &*prepared.filter : nullptr;
  for (ConfinementStep step : kConfinementSteps) {
    if (step == ConfinementStep::kSyscallFilter && filtered && filter == nullptr) {
      return WithContext(Error(ErrorCode::kInvalid, "no filter was compiled"), ConfinementStepName(step));
    }
    if (Error err = TakeConfinementStep(step, kernel, keep, filter)) return err;
  }
  return missing;
}

Result<std::vector<SandboxLayer>> EnterSandbox(const SyscallPolicy& policy, const KernelLayers& kernel,
                                               std::uint64_t keep, FilterShape shape) {
  std::unique_ptr<FilterCompiler> compiler;
  if (WantsSyscallFilter(kernel)) {
    Result<std::unique_ptr<FilterCompiler>> opened = FilterCompiler::Open(shape);
    if (!opened.ok()) return opened.error();
    compiler = std::move(*opened);
  }
  Result<PreparedSandbox> prepared = PrepareSandbox(policy, kernel, compiler.get());
  if (!prepared.ok()) return prepared.error();
  compiler.reset();
  return EnterSandbox(*prepared, keep);
}

}  // namespace quellor
