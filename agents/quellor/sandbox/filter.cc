#include "agents/quellor/sandbox/filter.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/os/library.h"
#include "core/os/os.h"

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

// The fcntl commands serving makes (directory listings duplicate their
// descriptor) and none that locks, changes ownership or leases.
constexpr int kFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC};

// libseccomp's optimisation level of a binary tree sorted by call number.
constexpr std::uint32_t kTreeOptimization = 2;

// The filter attributes the helper sets, in words and by name.
struct FilterAttribute {
  scmp_filter_attr attr;
  std::uint32_t value;
  std::string_view words;
  std::string_view name;
};

}  // namespace

// The part of libseccomp a filter is compiled with.
struct FilterCompiler::Api {
  decltype(&::seccomp_init) init = nullptr;
  decltype(&::seccomp_release) release = nullptr;
  decltype(&::seccomp_attr_set) attr_set = nullptr;
  decltype(&::seccomp_rule_add_array) rule_add_array = nullptr;
  decltype(&::seccomp_export_bpf) export_bpf = nullptr;

  Error Bind(os::Library& lib) {
    for (Error err : {QUELLOR_BIND_FUNCTION(lib, seccomp_init, &init),
                      QUELLOR_BIND_FUNCTION(lib, seccomp_release, &release),
                      QUELLOR_BIND_FUNCTION(lib, seccomp_attr_set, &attr_set),
                      QUELLOR_BIND_FUNCTION(lib, seccomp_rule_add_array, &rule_add_array),
                      QUELLOR_BIND_FUNCTION(lib, seccomp_export_bpf, &export_bpf)}) {
      if (err) return err;
    }
    return Error();
  }
};

namespace {

using Seccomp = FilterCompiler::Api;

// Collects the filter's rules; the first failure sticks.
class FilterBuilder {
 public:
  FilterBuilder(const Seccomp& api, scmp_filter_ctx ctx) : api_(api), ctx_(ctx) {}

  void Allow(const SyscallForm& form, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    if (error_) return;
    int rc = api_.rule_add_array(ctx_, SCMP_ACT_ALLOW, form.nr, static_cast<unsigned>(conditions.size()),
                                 conditions.begin());
    if (rc < 0) error_ = SystemError("seccomp_rule_add", form.name, -rc);
  }

  // Refuses call with errnum instead of the filter's EPERM.
  void Answer(const FallbackCall& call, int errnum) {
    if (error_) return;
    int rc = api_.rule_add_array(ctx_, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(errnum)), call.nr, 0, nullptr);
    if (rc < 0) error_ = SystemError("seccomp_rule_add", call.name, -rc);
  }

  Error error() const { return error_; }

 private:
  const Seccomp& api_;
  scmp_filter_ctx ctx_;
  Error error_;
};

scmp_arg_cmp ArgEq(unsigned arg, scmp_datum_t value) { return scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0}; }
scmp_arg_cmp ArgMaskedZero(unsigned arg, scmp_datum_t mask) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, 0};
}

// The rules of one call, with its argument check.
void AddForm(FilterBuilder& f, const SyscallForm& form, const SyscallPolicy& policy) {
  switch (form.check) {
    case ArgCheck::kNone:
      f.Allow(form);
      return;
    case ArgCheck::kDescriptor:
      if (const std::vector<int>* fds = policy.Descriptors(form.op)) {
        for (int fd : *fds) f.Allow(form, {ArgEq(form.arg, static_cast<scmp_datum_t>(fd))});
      } else {
        f.Allow(form);
      }
      return;
    case ArgCheck::kReadOnlyOpen:
      f.Allow(form, {ArgMaskedZero(form.arg, kWritingOpenFlags)});
      return;
    case ArgCheck::kNotExecutable:
      f.Allow(form, {ArgMaskedZero(form.arg, PROT_EXEC)});
      return;
    case ArgCheck::kFcntlCommand:
      for (int cmd : kFcntlCommands) f.Allow(form, {ArgEq(form.arg, static_cast<scmp_datum_t>(cmd))});
      return;
    case ArgCheck::kThisProcess:
      f.Allow(form, {ArgEq(form.arg, static_cast<scmp_datum_t>(::getpid()))});
      return;
    case ArgCheck::kInternetDomain:
      for (int domain : {AF_INET, AF_INET6}) f.Allow(form, {ArgEq(form.arg, static_cast<scmp_datum_t>(domain))});
      return;
    case ArgCheck::kUnixDomain:
      f.Allow(form, {ArgEq(form.arg, AF_UNIX)});
      return;
    case ArgCheck::kSetFlags:
      f.Allow(form, {ArgEq(form.arg, F_SETFL)});
      return;
    case ArgCheck::kThread:
      f.Allow(form, {scmp_arg_cmp{form.arg, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD}});
      return;
    case ArgCheck::kLibraryMapping:
      f.Allow(form, {ArgMaskedZero(form.arg, PROT_WRITE), ArgMaskedZero(form.arg + 1, MAP_ANONYMOUS)});
      return;
    case ArgCheck::kIoctlCommand:
      for (unsigned long request : {FIONREAD, FIONBIO}) {
        f.Allow(form, {ArgEq(form.arg, static_cast<scmp_datum_t>(request))});
      }
      return;
  }
}

Error CheckPolicy(const SyscallPolicy& policy) {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    const auto op = static_cast<Operation>(i);
    if (policy.Descriptors(op) != nullptr && !OperationTakesDescriptor(op)) {
      return Error(ErrorCode::kInvalid,
                   fmt::format("the operation \"{}\" names no descriptor to limit it to", OperationName(op)));
    }
  }
  return Error();
}

}  // namespace

bool SyscallFilterInBuild() { return kFilterInBuild; }

bool WantsSyscallFilter(const KernelLayers& kernel) {
  return kFilterInBuild && kernel.syscall_filter && kernel.no_new_privs;
}

std::string_view FilterShapeName(FilterShape shape) {
  switch (shape) {
    case FilterShape::kTree: return "tree";
    case FilterShape::kLinear: return "linear";
  }
  return "?";
}

FilterCompiler::FilterCompiler(std::unique_ptr<os::Library> lib, std::unique_ptr<Api> api, FilterShape shape)
    : lib_(std::move(lib)), api_(std::move(api)), shape_(shape) {}

FilterCompiler::~FilterCompiler() = default;

Result<std::unique_ptr<FilterCompiler>> FilterCompiler::Open(FilterShape shape) {
  const std::string_view layer = SandboxLayerName(SandboxLayer::kSyscallFilter);
  std::unique_ptr<os::Library> lib;
  if (Error err = os::Library::Open("libseccomp.so.2", &lib)) return WithContext(err, layer);
  auto api = std::make_unique<Api>();
  if (Error err = api->Bind(*lib)) return WithContext(err, layer);
  return std::unique_ptr<FilterCompiler>(new FilterCompiler(std::move(lib), std::move(api), shape));
}

Result<CompiledFilter> FilterCompiler::Compile(const SyscallPolicy& policy) const {
  const std::string_view layer = SandboxLayerName(SandboxLayer::kSyscallFilter);
  if (Error err = CheckPolicy(policy)) return WithContext(err, layer);
  const Api& api = *api_;
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(api.init(SCMP_ACT_ERRNO(EPERM)), api.release);
  if (!filter) return WithContext(Error(ErrorCode::kIo, "seccomp_init: cannot set up a filter"), layer);
  scmp_filter_ctx ctx = filter.get();
  // Calls of another architecture (int 0x80, x32) fail like any other, and
  // failures report the kernel's errno. (Thread sync and the audit log are
  // the load's flags: LoadSyscallFilter.)
  const FilterAttribute attrs[] = {
      {SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM), "system-call filter's answer to other architectures",
       "SCMP_FLTATR_ACT_BADARCH"},
      {SCMP_FLTATR_API_SYSRAWRC, 1, "system-call filter's error numbers", "SCMP_FLTATR_API_SYSRAWRC"},
  };
  for (const FilterAttribute& a : attrs) {
    if (int rc = api.attr_set(ctx, a.attr, a.value); rc < 0) {
      return WithContext(SystemError("seccomp_attr_set", a.name, -rc), a.words);
    }
  }
  // The tree is another layout of the same rules, not other rules: the same
  // calls with the same argument checks, found by halving the range of call
  // numbers instead of one after the other (sandbox_test compares both
  // shapes call by call). A library that does not know the level (before
  // 2.5) refuses it without changing the context and builds the linear
  // program.
  FilterShape shape = shape_;
  if (shape == FilterShape::kTree && api.attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, kTreeOptimization) < 0) {
    shape = FilterShape::kLinear;
  }
  FilterBuilder builder(api, ctx);
  std::vector<int> allowed;
  for (const SyscallForm& form : SyscallForms()) {
    if (!form.present() || !policy.Allows(form.op)) continue;
    AddForm(builder, form, policy);
    allowed.push_back(form.nr);
  }
  // Newer calls the C library falls back from: ENOSYS, as from a kernel
  // without them, where the policy does not allow them itself.
  for (const FallbackCall& call : FallbackCalls()) {
    if (call.present() && std::find(allowed.begin(), allowed.end(), call.nr) == allowed.end()) {
      builder.Answer(call, ENOSYS);
    }
  }
  if (Error err = builder.error()) return WithContext(err, layer);
  // The program comes out through a pipe, the one way libseccomp 2.5 hands
  // it over. A write of at most PIPE_BUF bytes to a pipe arrives whole or
  // fails; a longer one could arrive cut short without a word from
  // libseccomp, so a program that fills PIPE_BUF is refused rather than
  // risked. (The helper's filters are under 200 instructions in either
  // shape, 1,600 bytes; PIPE_BUF holds 512.) The pipe does not block, so
  // nothing can hang here.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return WithContext(SystemError("pipe2", "filter", errno), layer);
  os::UniqueFd read_end(ends[0]);
  os::UniqueFd write_end(ends[1]);
  if (int rc = api.export_bpf(ctx, write_end.get()); rc < 0) {
    return WithContext(SystemError("seccomp_export_bpf", "filter", -rc), layer);
  }
  write_end.reset();
  // The pipe holds what its write end was given, and that has closed: this
  // reads it to its end, never more than the pipe's 64 KiB.
  Result<std::string> exported = os::ReadFile(read_end.get(), "filter", {});
  if (!exported.ok()) return WithContext(exported.error(), layer);
  const std::string& bytes = *exported;
  if (bytes.empty() || bytes.size() >= PIPE_BUF || bytes.size() % sizeof(sock_filter) != 0) {
    return WithContext(Error(ErrorCode::kInvalid,
                             fmt::format("seccomp_export_bpf: a program of {} bytes, not one of fewer than {} "
                                         "instructions",
                                         bytes.size(), PIPE_BUF / sizeof(sock_filter))),
                       layer);
  }
  CompiledFilter out;
  out.shape = shape;
  out.program.resize(bytes.size() / sizeof(sock_filter));
  std::memcpy(out.program.data(), bytes.data(), bytes.size());
  return out;
}

Error LoadSyscallFilter(const CompiledFilter& filter, FilterThreads threads) {
  const std::string_view layer = SandboxLayerName(SandboxLayer::kSyscallFilter);
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(filter.program.size());
  prog.filter = const_cast<sock_filter*>(filter.program.data());
#ifdef SYS_seccomp
  const unsigned long flags = threads == FilterThreads::kAll ? SECCOMP_FILTER_FLAG_TSYNC : 0;
  // Refused calls go to the kernel's audit log, where kernels can log them
  // (4.14 and later): in a helper that never makes them, each one is a fault
  // or an attack worth a trace. Older kernels refuse the flag (EINVAL) and
  // just don't log.
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags | SECCOMP_FILTER_FLAG_LOG, &prog);
  if (rc < 0 && errno == EINVAL) rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  if (rc > 0) {
    // Thread sync names a thread it could not synchronise.
    return WithContext(
        Error(ErrorCode::kIo, fmt::format("seccomp SECCOMP_FILTER_FLAG_TSYNC: thread {} cannot take it", rc)),
        SandboxLayerName(SandboxLayer::kFilterThreadSync));
  }
  if (rc == 0) return Error();
  if (errno != ENOSYS || threads == FilterThreads::kAll) {
    return WithContext(SystemError("seccomp", "SECCOMP_SET_MODE_FILTER", errno), layer);
  }
#endif
  // No seccomp() call (before Linux 3.17): the calling thread's filter
  // through prctl.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    return WithContext(SystemError("prctl", "PR_SET_SECCOMP", errno), layer);
  }
  return Error();
}

}  // namespace quellor
