#include "agents/quellor/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "agents/quellor/capabilities.h"
#include "core/os/dynlib.h"
#include "log/log.h"

namespace quellor {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFilterInBuild = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFilterInBuild = false;
#else
constexpr bool kFilterInBuild = true;
#endif
#else
constexpr bool kFilterInBuild = true;
#endif

// Open flags that write, create or truncate. O_TMPFILE shares its
// O_DIRECTORY bit with every directory listing, so only its own bit counts.
constexpr scmp_datum_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY);

Error PrctlError(std::string_view what, int errnum) { return SystemError("prctl", what, errnum); }

// The part of libseccomp the filter is built with. The library is loaded for
// the moment of building and loading the filter and unloaded again: serving
// does not carry it (some 130 KiB resident).
struct Seccomp {
  decltype(&::seccomp_init) init = nullptr;
  decltype(&::seccomp_release) release = nullptr;
  decltype(&::seccomp_attr_set) attr_set = nullptr;
  decltype(&::seccomp_rule_add_array) rule_add_array = nullptr;
  decltype(&::seccomp_load) load = nullptr;

  Error Bind(os::DynamicLibrary& lib) {
    for (Error err : {lib.Bind("seccomp_init", &init), lib.Bind("seccomp_release", &release),
                      lib.Bind("seccomp_attr_set", &attr_set), lib.Bind("seccomp_rule_add_array", &rule_add_array),
                      lib.Bind("seccomp_load", &load)}) {
      if (err) return err;
    }
    return Error();
  }
};

// Collects the filter's rules; the first failure sticks.
class FilterBuilder {
 public:
  FilterBuilder(const Seccomp& api, scmp_filter_ctx ctx) : api_(api), ctx_(ctx) {}

  template <typename... Conditions>
  void Allow(int syscall, const char* name, Conditions... conditions) {
    if (error_) return;
    const scmp_arg_cmp args[] = {conditions..., {}};
    int rc = api_.rule_add_array(ctx_, SCMP_ACT_ALLOW, syscall, sizeof...(conditions), args);
    if (rc < 0) error_ = SystemError("seccomp_rule_add", name, -rc);
  }

  Error error() const { return error_; }

 private:
  const Seccomp& api_;
  scmp_filter_ctx ctx_;
  Error error_;
};

#define QUELLOR_ALLOW(builder, name, ...) (builder).Allow(SCMP_SYS(name), #name __VA_OPT__(, ) __VA_ARGS__)

void AddRules(FilterBuilder& f, const SyscallPolicy& policy) {
  // The standard descriptors and the files under /proc.
  QUELLOR_ALLOW(f, read);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    QUELLOR_ALLOW(f, write, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
    QUELLOR_ALLOW(f, writev, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
  }
  QUELLOR_ALLOW(f, openat, SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0));
  QUELLOR_ALLOW(f, close);
  QUELLOR_ALLOW(f, lseek);
  QUELLOR_ALLOW(f, getdents64);
  QUELLOR_ALLOW(f, readlinkat);
  QUELLOR_ALLOW(f, newfstatat);  // stat and fstat
  for (int cmd : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC}) {
    QUELLOR_ALLOW(f, fcntl, SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(cmd)));
  }

  // Memory, never executable.
  QUELLOR_ALLOW(f, brk);
  QUELLOR_ALLOW(f, mmap, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  QUELLOR_ALLOW(f, mprotect, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  QUELLOR_ALLOW(f, munmap);
  QUELLOR_ALLOW(f, mremap);
  QUELLOR_ALLOW(f, madvise);

  // Time, identity, locks, signals and the way out.
  QUELLOR_ALLOW(f, clock_gettime);
  QUELLOR_ALLOW(f, gettimeofday);
  QUELLOR_ALLOW(f, time);
  QUELLOR_ALLOW(f, getpid);
  QUELLOR_ALLOW(f, gettid);
  QUELLOR_ALLOW(f, futex);
  QUELLOR_ALLOW(f, rt_sigprocmask);
  QUELLOR_ALLOW(f, rt_sigreturn);
  QUELLOR_ALLOW(f, restart_syscall);
  QUELLOR_ALLOW(f, tgkill, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  QUELLOR_ALLOW(f, exit);
  QUELLOR_ALLOW(f, exit_group);

  // The socket-diagnostics exchange, on its own descriptors only.
  for (int fd : policy.message_fds) {
    const auto on_fd = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd));
    QUELLOR_ALLOW(f, sendto, on_fd);
    QUELLOR_ALLOW(f, sendmsg, on_fd);
    QUELLOR_ALLOW(f, recvfrom, on_fd);
    QUELLOR_ALLOW(f, recvmsg, on_fd);
  }
}

#undef QUELLOR_ALLOW

bool KernelHasSeccomp() { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL; }

// Reads what glibc would otherwise fetch on first use under the filter.
void PrepareForFilter() {
  // localtime_r reads the zone file once, on its first call; tzset does that
  // now, while files outside /proc may still be opened.
  ::tzset();
}

}  // namespace

bool SyscallFilterInBuild() { return kFilterInBuild; }

Error RestrictPrivileges() {
  if (Error err = KeepOnlyCapabilities(kServingCapabilities)) return err;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return PrctlError("PR_SET_NO_NEW_PRIVS", errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return PrctlError("PR_SET_DUMPABLE", errno);
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return SystemError("setrlimit", "RLIMIT_CORE", errno);
  return Error();
}

Error InstallSyscallFilter(const SyscallPolicy& policy) {
  std::unique_ptr<os::DynamicLibrary> lib;
  if (Error err = os::DynamicLibrary::Open("libseccomp.so.2", &lib)) return err;
  Seccomp api;
  if (Error err = api.Bind(*lib)) return err;
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(api.init(SCMP_ACT_ERRNO(EPERM)), api.release);
  if (!filter) return Error(ErrorCode::kIo, "seccomp_init: cannot set up a filter");
  scmp_filter_ctx ctx = filter.get();
  // Calls of another architecture (int 0x80, x32) fail like any other, and
  // every thread gets the filter. Failures report the kernel's errno.
  const std::pair<scmp_filter_attr, std::uint32_t> attrs[] = {
      {SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)},
      {SCMP_FLTATR_CTL_TSYNC, 1},
      {SCMP_FLTATR_API_SYSRAWRC, 1},
  };
  for (const auto& [attr, value] : attrs) {
    if (int rc = api.attr_set(ctx, attr, value); rc < 0) {
      return SystemError("seccomp_attr_set", std::to_string(static_cast<int>(attr)), -rc);
    }
  }
  // Refused calls go to the kernel's audit log, where kernels can log them
  // (4.14 and later): in a helper that never makes them, each one is a fault
  // or an attack worth a trace. Older kernels just don't log.
  api.attr_set(ctx, SCMP_FLTATR_CTL_LOG, 1);
  FilterBuilder builder(api, ctx);
  AddRules(builder, policy);
  if (Error err = builder.error()) return err;
  if (int rc = api.load(ctx); rc < 0) return SystemError("seccomp_load", "filter", -rc);
  return Error();
}

Error EnterServingSandbox(const SyscallPolicy& policy) {
  // First, while the effective set is still empty: files are read with the
  // caller's rights.
  PrepareForFilter();
  if (Error err = RestrictPrivileges()) return err;
  if (!kFilterInBuild) return Error();
  if (!KernelHasSeccomp()) {
    log::Debugln("Serving without a system-call filter: the kernel has no seccomp");
    return Error();
  }
  return InstallSyscallFilter(policy);
}

}  // namespace quellor
