#include "agents/quellor/sandbox/layers.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quellor {

std::string_view SandboxLayerName(SandboxLayer layer) {
  switch (layer) {
    case SandboxLayer::kAmbientSet: return "ambient capability set";
    case SandboxLayer::kNoNewPrivs: return "no_new_privs";
    case SandboxLayer::kSyscallFilter: return "system-call filter";
    case SandboxLayer::kFilterThreadSync: return "system-call filter thread sync";
  }
  return "?";
}

KernelLayers KernelLayers::Probe() {
  KernelLayers k;
  k.ambient_set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 0, 0, 0) >= 0 || errno != EINVAL;
  k.no_new_privs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) >= 0 || errno != EINVAL;
  // A kernel with filters reads the (missing) program and fails with EFAULT;
  // one without seccomp, or without its filter mode, refuses the mode.
  k.syscall_filter = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) >= 0 || errno != EINVAL;
  // The same through the seccomp() call, with the thread-sync flag: ENOSYS
  // where the call is missing, EINVAL where the flag is.
#ifdef SYS_seccomp
  k.filter_thread_sync = k.syscall_filter &&
                         (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, nullptr) >= 0 ||
                          (errno != EINVAL && errno != ENOSYS));
#else
  k.filter_thread_sync = false;
#endif
  return k;
}

std::string ServingWithoutMessage(const std::vector<SandboxLayer>& missing) {
  std::string out = "Serving without sandbox layers this kernel lacks: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) out += ", ";
    out += SandboxLayerName(missing[i]);
  }
  return out;
}

}  // namespace quellor
