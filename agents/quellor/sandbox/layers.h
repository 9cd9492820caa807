// The layers of a confined process that a kernel may lack, and how the
// helper finds out which it has.
//
// A kernel may lack the ambient capability set (before Linux 4.3),
// no_new_privs (before 3.5, and with it the filter, which an unprivileged
// process may install only under no_new_privs), the filter (before 3.5, or
// built without seccomp), or the filter's thread sync (the seccomp() call and
// its flag, before 3.17). The helper then serves with the layers it has and
// names the missing ones in one WARN line (ServingWithoutMessage); a layer
// the kernel has that fails stays a fatal error, named in words
// (SandboxLayerName).
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_LAYERS_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_LAYERS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quellor {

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

// The message of the one WARN line that names the missing layers:
// "Serving without sandbox layers this kernel lacks: " and their names,
// joined by ", ".
std::string ServingWithoutMessage(const std::vector<SandboxLayer>& missing);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_LAYERS_H_
