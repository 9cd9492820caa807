#include "agents/quellor/sandbox/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/quellor/sandbox/capabilities.h"
#include "agents/quellor/sandbox/capabilities_testing.h"
#include "agents/quellor/sandbox/sandbox_testing.h"
#include "agents/quellor/sandbox/syscall_policy.h"
#include "core/emulation_testing.h"
#include "core/os/os.h"
#include "core/os/subprocess_testing.h"
#include "core/os/temp_dir_testing.h"

namespace quellor {
namespace {

using testing::kNobody;
constexpr std::string_view kDone = "done\n";
constexpr uid_t kOtherUser = 1;  // daemon: neither nobody nor root

// A socket-diagnostics dump of the listening TCP sockets over fd, through
// sendto/recvfrom or sendmsg/recvmsg; true when the kernel answered it to its
// end.
bool DumpListeners(int fd, bool with_msg) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = AF_INET;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = 1 << 10;  // listening
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  iovec iov{&request, sizeof request};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t sent = with_msg ? ::sendmsg(fd, &msg, 0)
                          : ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                                     sizeof kernel);
  if (sent != static_cast<ssize_t>(sizeof request)) return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    iovec in{buf, sizeof buf};
    msghdr reply{};
    reply.msg_iov = &in;
    reply.msg_iovlen = 1;
    ssize_t n = with_msg ? ::recvmsg(fd, &reply, 0) : ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
    }
  }
}

// Descriptors the sandboxed child opens before it enters the sandbox.
struct Fds {
  int inet = -1, pipe_write = -1, diag = -1;
};

// Set by the signal handlers the sandboxed child installs before it enters
// the sandbox: returning from them is the C library's rt_sigreturn (or, on
// 32-bit architectures, sigreturn).
volatile sig_atomic_t g_handled = 0;
void CountSignal(int) { g_handled = g_handled + 1; }
void CountSignalWithInfo(int, siginfo_t*, void*) { g_handled = g_handled + 1; }

bool InstallHandlers() {
  struct sigaction plain {}, with_info {};
  plain.sa_handler = CountSignal;
  with_info.sa_sigaction = CountSignalWithInfo;
  with_info.sa_flags = SA_SIGINFO;
  return ::sigaction(SIGUSR1, &plain, nullptr) == 0 && ::sigaction(SIGUSR2, &with_info, nullptr) == 0;
}

// Raises sig at this thread and says whether its handler ran and returned.
int HandleSignal(int sig) {
  const sig_atomic_t before = g_handled;
  if (::syscall(SYS_tgkill, ::getpid(), ::gettid(), sig) != 0) return -1;
  return g_handled == before + 1 ? 0 : (errno = EINVAL, -1);
}

// What the sandboxed child checks, given what the fixture prepared.
struct Probe {
  const char* what;
  std::function<int()> call;  // the call's result; errno tells why it failed
  int expected_errno;         // 0: the call must succeed (result >= 0)
};

// Every test runs under both shapes of the program (FilterShape): the tree
// must allow and refuse what the linear program does.
class SandboxTest : public ::testing::TestWithParam<FilterShape> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand capabilities to an unprivileged user";
    if (std::string why = EmulatedBecause(); !why.empty()) {
      GTEST_SKIP() << "this program " << why << ", which installs no system-call filter for it";
    }
    if (!testing::KernelTakesFilters()) GTEST_SKIP() << "this kernel takes no system-call filters";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    dir_.WriteFile("file", "x");
    // Another user's process, to be looked at the way discovery looks.
    target_ = ::fork();
    ASSERT_GE(target_, 0);
    if (target_ == 0) {
      if (::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0) {
        for (;;) ::pause();
      }
      ::_exit(1);
    }
  }

  void TearDown() override {
    if (target_ > 0) {
      ::kill(target_, SIGKILL);
      ::waitpid(target_, nullptr, 0);
    }
  }

  enum class Step { kPrivilegesOnly, kWholeSandbox };

  // Runs the probes in a child that holds every capability as nobody (more
  // than the installed helper gets), with an internet socket, a pipe and a
  // socket-diagnostics socket open, and has taken the step. Gives one line
  // per probe that did not behave, and the child's own complaints.
  std::string RunSandboxed(Step step, const std::function<std::vector<Probe>(const Fds&)>& probes,
                           const std::vector<testing::KernelAnswer>& kernel = {}) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(report[1], STDOUT_FILENO);  // the helper's standard output: the one place it may write
      std::string out = InChild(step, probes, kernel).append(kDone);
      [[maybe_unused]] ssize_t write_n = ::write(STDOUT_FILENO, out.data(), out.size());
      // Straight to the kernel: the sanitizers' _exit wants calls the filter
      // refuses.
      ::syscall(SYS_exit_group, 0);
    }
    ::close(report[1]);
    Result<std::string> read = os::testing::ReadToEndWithin(report[0], std::chrono::seconds(60));
    ::close(report[0]);
    if (!read.ok()) ::kill(pid, SIGKILL);  // a child that hangs, by its pid
    std::string out = read.ok() ? *read : read.error().message() + "\n";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended with status " + std::to_string(status);
    // A child that did not get to the end (a program it was to be kept from
    // executing took its place) says so.
    if (!out.ends_with(kDone)) return out + "\nthe child did not finish";
    return out.substr(0, out.size() - kDone.size());
  }

  std::string InChild(Step step, const std::function<std::vector<Probe>(const Fds&)>& probes,
                      const std::vector<testing::KernelAnswer>& kernel) {
    // As root, so the simulated kernel needs no no_new_privs of its own.
    if (!kernel.empty() && !testing::SimulateKernel(kernel)) return "cannot simulate the kernel";
    if (!InstallHandlers()) return "sigaction failed";
    if (!testing::BecomeNobodyKeepingCapabilities()) return "cannot become nobody";
    Fds fds;
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    fds.pipe_write = p[1];
    fds.inet = ::socket(AF_INET, SOCK_DGRAM, 0);
    fds.diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fds.inet < 0 || fds.diag < 0) return "sockets failed";
    // The filter is left out of sanitizer builds' helper; the test installs
    // it all the same, so the same rules are checked there too.
    Error err;
    std::string report;
    if (step == Step::kPrivilegesOnly) {
      err = RestrictPrivileges(KernelLayers::Probe(), os::kReaderCapabilities);
    } else if (SyscallFilterInBuild()) {
      Result<std::vector<SandboxLayer>> missing =
          EnterSandbox(PolicyUnderTest(fds), KernelLayers::Probe(), os::kReaderCapabilities, GetParam());
      if (!missing.ok()) {
        err = missing.error();
      } else if (!missing->empty()) {
        report = ServingWithoutMessage(*missing) + "\n";
      }
    } else if (!(err = RestrictPrivileges(KernelLayers::Probe(), os::kReaderCapabilities))) {
      err = testing::InstallSyscallFilter(PolicyUnderTest(fds), GetParam());
    }
    if (err) return "sandbox: " + err.message();
    [[maybe_unused]] ssize_t write_n = ::write(STDOUT_FILENO, report.data(), report.size());
    for (const Probe& probe : probes(fds)) {
      errno = 0;
      int rc = probe.call();
      int errnum = rc < 0 ? errno : 0;
      if (errnum != probe.expected_errno) {
        // Reported at once: a later probe may replace the process.
        std::string line = std::string(probe.what) + ": errno " + std::to_string(errnum) + ", expected " +
                           std::to_string(probe.expected_errno) + "\n";
        [[maybe_unused]] ssize_t write_n = ::write(STDOUT_FILENO, line.data(), line.size());
      }
    }
    return "";
  }

  // The serving process's policy, or the process reader's with the
  // diagnostics socket as its pair (and standard output, where the child
  // reports).
  SyscallPolicy PolicyUnderTest(const Fds& fds) const {
    if (store_child_policy_) return StoreChildPolicy(/*loads_libraries=*/true);
    if (!reader_policy_) return ServingPolicy({fds.diag});
    return ReaderPolicy(fds.diag).AllowOn(Operation::kWriteDescriptor, {STDOUT_FILENO});
  }

  bool reader_policy_ = false;
  bool store_child_policy_ = false;  // the parameter-store process's, over the two above

  std::string TargetPath(const std::string& rest) const { return "/proc/" + std::to_string(target_) + "/" + rest; }

  os::testing::TempDir dir_;
  pid_t target_ = -1;
};

// Status fields of the process, and what they must read.
int StatusShows(std::initializer_list<std::pair<const char*, const char*>> expected) {
  for (const auto& [name, value] : expected) {
    if (testing::StatusField(name) != value) return errno = EINVAL, -1;
  }
  return 0;
}

TEST_P(SandboxTest, LeastPrivilege) {
  EXPECT_EQ(RunSandboxed(Step::kPrivilegesOnly,
                         [](const Fds&) {
                           return std::vector<Probe>{
                               {"status",
                                [] {
                                  return StatusShows({{"NoNewPrivs", "1"},
                                                      {"CapPrm", "0000000000080004"},
                                                      {"CapEff", "0000000000080004"},
                                                      {"CapInh", "0000000000000000"},
                                                      {"CapAmb", "0000000000000000"}});
                                },
                                0},
                               {"not dumpable",
                                [] { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : (errno = EINVAL, -1); }, 0},
                               {"no core file",
                                [] {
                                  rlimit core{1, 1};
                                  ::getrlimit(RLIMIT_CORE, &core);
                                  return core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : (errno = EINVAL, -1);
                                },
                                0},
                               {"core files cannot be allowed again",
                                [] {
                                  const rlimit some{1 << 20, 1 << 20};
                                  return ::setrlimit(RLIMIT_CORE, &some);
                                },
                                EPERM},
                           };
                         }),
            "");
}

// Raw system calls, so that each form is made whatever the C library would
// choose. Arguments are harmless: mostly a bad descriptor or a missing path,
// which the kernel answers with another error than EPERM once the filter
// lets the call through.
template <typename... Args>
long Raw(long nr, Args... args) {
  return ::syscall(nr, args...);
}
// The same, for a probe's result.
template <typename... Args>
int Sys(long nr, Args... args) {
  return static_cast<int>(::syscall(nr, args...));
}

constexpr const char* kMissing = "/nonexistent/quellor";

// Closes what a probe opened, should it have opened something.
int Closed(long fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  return static_cast<int>(fd);
}
alignas(16) char g_buf[4096];  // room for any struct stat or statx

// One probe per call of the serving policy's operations, by the kernel's
// name; exit and exit_group end the process and are tried apart.
std::map<std::string_view, std::function<long(const Fds&)>> ServingCallProbes() {
  std::map<std::string_view, std::function<long(const Fds&)>> p;
  static std::uint32_t futex_word = 0;
  static const iovec empty_iov{g_buf, 0};
  p["read"] = [](const Fds&) { return Raw(SYS_read, -1, g_buf, 0); };
  p["write"] = [](const Fds&) {
    return Raw(SYS_write, STDOUT_FILENO, g_buf, 0) + Raw(SYS_write, STDERR_FILENO, g_buf, 0);
  };
  p["writev"] = [](const Fds&) { return Raw(SYS_writev, STDERR_FILENO, &empty_iov, 1); };
  p["openat"] = [](const Fds&) {
    return Raw(SYS_openat, AT_FDCWD, kMissing, O_RDONLY | O_CLOEXEC) +
           Raw(SYS_openat, AT_FDCWD, kMissing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  };
  p["close"] = [](const Fds&) { return Raw(SYS_close, -1); };
  p["lseek"] = [](const Fds&) { return Raw(SYS_lseek, -1, 0, SEEK_SET); };
  p["getdents64"] = [](const Fds&) { return Raw(SYS_getdents64, -1, g_buf, sizeof g_buf); };
  p["readlinkat"] = [](const Fds&) { return Raw(SYS_readlinkat, AT_FDCWD, kMissing, g_buf, sizeof g_buf); };
  p["fstat"] = [](const Fds&) { return Raw(SYS_fstat, -1, g_buf); };
  p["ppoll"] = [](const Fds&) {
    static const timespec now{0, 0};
    return Raw(SYS_ppoll, nullptr, 0, &now, nullptr, 0);
  };
  p["statx"] = [](const Fds&) { return Raw(SYS_statx, AT_FDCWD, kMissing, 0, 0x7ff, g_buf); };
  p["fcntl"] = [](const Fds&) {
    long rc = 0;
    for (int cmd : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC}) {
      if (Raw(SYS_fcntl, -1, cmd, 0) < 0 && errno == EPERM) rc = -1;
    }
    if (rc < 0) errno = EPERM;
    return rc;
  };
  p["brk"] = [](const Fds&) { return Raw(SYS_brk, 0); };
  p["munmap"] = [](const Fds&) { return Raw(SYS_munmap, nullptr, 0); };
  p["mremap"] = [](const Fds&) { return Raw(SYS_mremap, nullptr, 0, 0, 0); };
  p["madvise"] = [](const Fds&) { return Raw(SYS_madvise, nullptr, 0, MADV_NORMAL); };
  p["mprotect"] = [](const Fds&) { return Raw(SYS_mprotect, nullptr, 0, PROT_READ | PROT_WRITE); };
  p["clock_gettime"] = [](const Fds&) { return Raw(SYS_clock_gettime, CLOCK_MONOTONIC, g_buf); };
  p["gettimeofday"] = [](const Fds&) { return Raw(SYS_gettimeofday, g_buf, nullptr); };
  p["getpid"] = [](const Fds&) { return Raw(SYS_getpid); };
  p["gettid"] = [](const Fds&) { return Raw(SYS_gettid); };
  p["futex"] = [](const Fds&) { return Raw(SYS_futex, &futex_word, FUTEX_WAKE, 1, nullptr, nullptr, 0); };
  p["rt_sigprocmask"] = [](const Fds&) { return Raw(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, g_buf, _NSIG / 8); };
  p["rt_sigreturn"] = [](const Fds&) { return HandleSignal(SIGUSR2); };
  p["restart_syscall"] = [](const Fds&) { return Raw(SYS_restart_syscall); };
  p["tgkill"] = [](const Fds&) { return Raw(SYS_tgkill, ::getpid(), ::gettid(), 0); };
  p["tkill"] = [](const Fds&) { return Raw(SYS_tkill, ::gettid(), 0); };
  p["sendto"] = [](const Fds& fds) { return Raw(SYS_sendto, fds.diag, g_buf, 0, MSG_DONTWAIT, nullptr, 0); };
  p["sendmsg"] = [](const Fds& fds) {
    static msghdr msg{};
    return Raw(SYS_sendmsg, fds.diag, &msg, MSG_DONTWAIT);
  };
  p["recvfrom"] = [](const Fds& fds) { return Raw(SYS_recvfrom, fds.diag, g_buf, 1, MSG_DONTWAIT, nullptr, nullptr); };
  p["recvmsg"] = [](const Fds& fds) {
    static iovec iov{g_buf, 1};
    static msghdr msg{nullptr, 0, &iov, 1, nullptr, 0, 0};
    return Raw(SYS_recvmsg, fds.diag, &msg, MSG_DONTWAIT);
  };
  auto map_and_unmap = [](long nr) {
    long addr = Raw(nr, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr != -1) ::munmap(reinterpret_cast<void*>(addr), 4096);
    return addr == -1 ? -1 : 0;
  };
  // The calls some architectures lack, or have only in 32-bit builds.
#ifdef SYS_mmap
  p["mmap"] = [=](const Fds&) { return map_and_unmap(SYS_mmap); };
#endif
#ifdef SYS_mmap2
  p["mmap2"] = [=](const Fds&) { return map_and_unmap(SYS_mmap2); };
#endif
#ifdef SYS_open
  p["open"] = [](const Fds&) { return Raw(SYS_open, kMissing, O_RDONLY | O_CLOEXEC); };
#endif
#ifdef SYS_poll
  p["poll"] = [](const Fds&) { return Raw(SYS_poll, nullptr, 0, 0); };
#endif
#ifdef SYS_ppoll_time64
  p["ppoll_time64"] = [](const Fds&) {
    static const timespec now{0, 0};
    return Raw(SYS_ppoll_time64, nullptr, 0, &now, nullptr, 0);
  };
#endif
#ifdef SYS_getdents
  p["getdents"] = [](const Fds&) { return Raw(SYS_getdents, -1, g_buf, sizeof g_buf); };
#endif
#ifdef SYS_readlink
  p["readlink"] = [](const Fds&) { return Raw(SYS_readlink, kMissing, g_buf, sizeof g_buf); };
#endif
#ifdef SYS_newfstatat
  p["newfstatat"] = [](const Fds&) { return Raw(SYS_newfstatat, AT_FDCWD, kMissing, g_buf, 0); };
#endif
#ifdef SYS_stat
  p["stat"] = [](const Fds&) { return Raw(SYS_stat, kMissing, g_buf); };
#endif
#ifdef SYS_lstat
  p["lstat"] = [](const Fds&) { return Raw(SYS_lstat, kMissing, g_buf); };
#endif
#ifdef SYS_fstatat64
  p["fstatat64"] = [](const Fds&) { return Raw(SYS_fstatat64, AT_FDCWD, kMissing, g_buf, 0); };
#endif
#ifdef SYS_fstat64
  p["fstat64"] = [](const Fds&) { return Raw(SYS_fstat64, -1, g_buf); };
#endif
#ifdef SYS_stat64
  p["stat64"] = [](const Fds&) { return Raw(SYS_stat64, kMissing, g_buf); };
#endif
#ifdef SYS_lstat64
  p["lstat64"] = [](const Fds&) { return Raw(SYS_lstat64, kMissing, g_buf); };
#endif
#ifdef SYS__llseek
  p["_llseek"] = [](const Fds&) { return Raw(SYS__llseek, -1, 0, 0, g_buf, SEEK_SET); };
#endif
#ifdef SYS_fcntl64
  p["fcntl64"] = [](const Fds&) { return Raw(SYS_fcntl64, -1, F_GETFD, 0); };
#endif
#ifdef SYS_clock_gettime64
  p["clock_gettime64"] = [](const Fds&) { return Raw(SYS_clock_gettime64, CLOCK_MONOTONIC, g_buf); };
#endif
#ifdef SYS_futex_time64
  p["futex_time64"] = [](const Fds&) {
    return Raw(SYS_futex_time64, &futex_word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  };
#endif
#ifdef SYS_time
  p["time"] = [](const Fds&) { return Raw(SYS_time, nullptr); };
#endif
#ifdef SYS_sigreturn
  p["sigreturn"] = [](const Fds&) { return HandleSignal(SIGUSR1); };
#endif
  // The parameter-store process's own.
  static const timespec zero_ts{0, 0};
  auto made = [](long fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd < 0 ? -1L : 0L;
  };
  auto made_pair = [](long rc, const int* ends) {
    if (rc == 0) ::close(ends[0]), ::close(ends[1]);
    return rc;
  };
  p["pread64"] = [](const Fds&) { return Raw(SYS_pread64, -1, g_buf, 0, 0); };
  p["preadv"] = [](const Fds&) { return Raw(SYS_preadv, -1, &empty_iov, 1, 0, 0); };
  p["faccessat"] = [](const Fds&) { return Raw(SYS_faccessat, AT_FDCWD, kMissing, R_OK); };
  p["faccessat2"] = [](const Fds&) { return Raw(SYS_faccessat2, AT_FDCWD, kMissing, R_OK, 0); };
  p["socket"] = [=](const Fds&) { return made(Raw(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); };
  p["socketpair"] = [=](const Fds&) {
    int ends[2];
    return made_pair(Raw(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), ends);
  };
  p["pipe2"] = [=](const Fds&) {
    int ends[2];
    return made_pair(Raw(SYS_pipe2, ends, O_CLOEXEC), ends);
  };
  p["eventfd2"] = [=](const Fds&) { return made(Raw(SYS_eventfd2, 0, EFD_CLOEXEC)); };
  p["connect"] = [](const Fds&) { return Raw(SYS_connect, -1, nullptr, 0); };
  p["setsockopt"] = [](const Fds&) { return Raw(SYS_setsockopt, -1, SOL_SOCKET, SO_KEEPALIVE, g_buf, 4); };
  p["getsockopt"] = [](const Fds&) {
    static socklen_t len = 4;
    return Raw(SYS_getsockopt, -1, SOL_SOCKET, SO_ERROR, g_buf, &len);
  };
  p["getsockname"] = [](const Fds&) {
    static socklen_t len = 16;
    return Raw(SYS_getsockname, -1, g_buf, &len);
  };
  p["getpeername"] = [](const Fds&) {
    static socklen_t len = 16;
    return Raw(SYS_getpeername, -1, g_buf, &len);
  };
  p["shutdown"] = [](const Fds&) { return Raw(SYS_shutdown, -1, SHUT_RD); };
  p["ioctl"] = [](const Fds&) { return Raw(SYS_ioctl, -1, FIONREAD, g_buf) + Raw(SYS_ioctl, -1, FIONBIO, g_buf); };
  p["sendmmsg"] = [](const Fds&) { return Raw(SYS_sendmmsg, -1, nullptr, 0, 0); };
  p["recvmmsg"] = [](const Fds&) { return Raw(SYS_recvmmsg, -1, nullptr, 0, 0, nullptr); };
  p["ppoll"] = [](const Fds&) { return Raw(SYS_ppoll, nullptr, 0, &zero_ts, nullptr, 0); };
  p["pselect6"] = [](const Fds&) { return Raw(SYS_pselect6, 0, nullptr, nullptr, nullptr, &zero_ts, nullptr); };
  p["nanosleep"] = [](const Fds&) { return Raw(SYS_nanosleep, &zero_ts, nullptr); };
  p["clock_nanosleep"] = [](const Fds&) { return Raw(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &zero_ts, nullptr); };
  p["rt_sigaction"] = [](const Fds&) { return Raw(SYS_rt_sigaction, SIGUSR1, nullptr, g_buf, _NSIG / 8); };
  p["sigaltstack"] = [](const Fds&) { return Raw(SYS_sigaltstack, nullptr, g_buf); };
  // A thread without the signal handlers it must share: the kernel refuses it.
  p["clone"] = [](const Fds&) { return Raw(SYS_clone, CLONE_THREAD, 0, 0, 0, 0); };
  p["set_robust_list"] = [](const Fds&) { return Raw(SYS_set_robust_list, nullptr, 0); };
  p["rseq"] = [](const Fds&) { return Raw(SYS_rseq, nullptr, 0, 0, 0); };
  p["sched_yield"] = [](const Fds&) { return Raw(SYS_sched_yield); };
  p["getrandom"] = [](const Fds&) { return Raw(SYS_getrandom, g_buf, 1, GRND_NONBLOCK); };
  p["uname"] = [](const Fds&) { return Raw(SYS_uname, g_buf); };
  p["sysinfo"] = [](const Fds&) { return Raw(SYS_sysinfo, g_buf); };
  p["sched_getaffinity"] = [](const Fds&) { return Raw(SYS_sched_getaffinity, 0, 128, g_buf); };
  p["getuid"] = [](const Fds&) { return Raw(SYS_getuid); };
  p["geteuid"] = [](const Fds&) { return Raw(SYS_geteuid); };
  p["getgid"] = [](const Fds&) { return Raw(SYS_getgid); };
  p["getegid"] = [](const Fds&) { return Raw(SYS_getegid); };
  p["getresuid"] = [](const Fds&) { return Raw(SYS_getresuid, g_buf, g_buf + 4, g_buf + 8); };
  p["getresgid"] = [](const Fds&) { return Raw(SYS_getresgid, g_buf, g_buf + 4, g_buf + 8); };
#ifdef SYS_access
  p["access"] = [](const Fds&) { return Raw(SYS_access, kMissing, R_OK); };
#endif
#ifdef SYS_pipe
  p["pipe"] = [=](const Fds&) {
    int ends[2];
    return made_pair(Raw(SYS_pipe, ends), ends);
  };
#endif
#ifdef SYS_eventfd
  p["eventfd"] = [=](const Fds&) { return made(Raw(SYS_eventfd, 0)); };
#endif
#ifdef SYS_poll
  p["poll"] = [](const Fds&) { return Raw(SYS_poll, nullptr, 0, 0); };
#endif
#ifdef SYS_select
  p["select"] = [](const Fds&) {
    static timeval zero_tv{0, 0};
    return Raw(SYS_select, 0, nullptr, nullptr, nullptr, &zero_tv);
  };
#endif
#ifdef SYS__newselect
  p["_newselect"] = [](const Fds&) {
    static timeval zero_tv{0, 0};
    return Raw(SYS__newselect, 0, nullptr, nullptr, nullptr, &zero_tv);
  };
#endif
#ifdef SYS_recvmmsg_time64
  p["recvmmsg_time64"] = [](const Fds&) { return Raw(SYS_recvmmsg_time64, -1, nullptr, 0, 0, nullptr); };
#endif
#ifdef SYS_ppoll_time64
  p["ppoll_time64"] = [](const Fds&) { return Raw(SYS_ppoll_time64, nullptr, 0, &zero_ts, nullptr, 0); };
#endif
#ifdef SYS_pselect6_time64
  p["pselect6_time64"] = [](const Fds&) {
    return Raw(SYS_pselect6_time64, 0, nullptr, nullptr, nullptr, &zero_ts, nullptr);
  };
#endif
#ifdef SYS_clock_nanosleep_time64
  p["clock_nanosleep_time64"] = [](const Fds&) {
    return Raw(SYS_clock_nanosleep_time64, CLOCK_MONOTONIC, 0, &zero_ts, nullptr);
  };
#endif
#ifdef SYS_getuid32
  p["getuid32"] = [](const Fds&) { return Raw(SYS_getuid32); };
  p["geteuid32"] = [](const Fds&) { return Raw(SYS_geteuid32); };
  p["getgid32"] = [](const Fds&) { return Raw(SYS_getgid32); };
  p["getegid32"] = [](const Fds&) { return Raw(SYS_getegid32); };
  p["getresuid32"] = [](const Fds&) { return Raw(SYS_getresuid32, g_buf, g_buf + 4, g_buf + 8); };
  p["getresgid32"] = [](const Fds&) { return Raw(SYS_getresgid32, g_buf, g_buf + 4, g_buf + 8); };
#endif
  return p;
}

// The calls that end the process, tried one child each.
const std::vector<std::pair<std::string_view, long>> kEndingCalls = {{"exit", SYS_exit},
                                                                     {"exit_group", SYS_exit_group}};

// Every call a C library may make for what serving does, as a raw system
// call under each filter: every form of an operation the filter's policy
// allows gets through, every form of one it does not is refused. The probes
// are this test's own list of those calls; the table must name the same
// ones.
TEST_P(SandboxTest, EveryFormOfAnAllowedOperationIsAllowedAndNoOther) {
  const auto probes = ServingCallProbes();
  std::set<std::string_view> in_table, probed, fallbacks;
  std::multimap<std::string_view, Operation> op_of;  // a call can serve more than one operation
  for (const auto& [name, nr] : kEndingCalls) probed.insert(name);
  for (const SyscallForm& form : SyscallForms()) {
    if (form.present()) in_table.insert(form.name);
    op_of.emplace(form.name, form.op);
  }
  for (const FallbackCall& call : FallbackCalls()) fallbacks.insert(call.name);
  for (const auto& [name, probe] : probes) probed.insert(name);
  EXPECT_EQ(in_table, probed);

  for (int which : {0, 1, 2}) {
    const bool reader = which == 1;
    SCOPED_TRACE(which == 0 ? "serving process" : reader ? "process reader" : "parameter-store process");
    reader_policy_ = reader;
    store_child_policy_ = which == 2;
    const SyscallPolicy policy =
        which == 2 ? StoreChildPolicy(true) : reader ? ReaderPolicy(0) : ServingPolicy({});
    auto allows = [&](std::string_view name) {
      auto [from, to] = op_of.equal_range(name);
      return std::any_of(from, to, [&](const auto& entry) { return policy.Allows(entry.second); });
    };
    EXPECT_EQ(RunSandboxed(Step::kWholeSandbox,
                           [&](const Fds& fds) {
                             std::vector<Probe> out;
                             for (const auto& [name, fn] : probes) {
                               // A handler's return is reached by raising a
                               // signal with tgkill, which the reader may not
                               // make: there it cannot be probed.
                               if ((name == "rt_sigreturn" || name == "sigreturn") &&
                                   !policy.Allows(Operation::kSignalThisProcess)) {
                                 continue;
                               }
                               // Passes unless the filter refused the call
                               // (ENOSYS where the C library falls back from it).
                               const int refused = fallbacks.contains(name) ? ENOSYS : EPERM;
                               out.push_back({name.data(),
                                              [&fds, fn = fn, refused] {
                                                long rc = fn(fds);
                                                return rc < 0 && errno == refused ? -1 : 0;
                                              },
                                              allows(name) ? 0 : refused});
                             }
                             return out;
                           }),
              "");

    for (const auto& [name, nr] : kEndingCalls) {
      // The child ends with status 7 through the call (so it does not finish
      // its report), or says the call was refused.
      EXPECT_EQ(RunSandboxed(Step::kWholeSandbox,
                             [nr = nr](const Fds&) {
                               return std::vector<Probe>{{"end", [nr] { return Sys(nr, 7); }, 0}};
                             }),
                "child ended with status " + std::to_string(7 << 8) + "\nthe child did not finish")
          << name;
    }
  }
}

// The serving process learns the status of descriptors it holds, and of no
// file by its path: not with stat or newfstatat, not with statx, not even
// with AT_EMPTY_PATH (which looks the path up when it is not empty).
TEST_P(SandboxTest, TheServingProcessStatsOnlyWhatItHolds) {
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox,
                         [&](const Fds&) {
                           std::vector<Probe> out = {
                               {"fstat of standard error", [] { return Sys(SYS_fstat, STDERR_FILENO, g_buf); }, 0},
                               {"os::Fstat of standard error",
                                [] {
                                  struct stat st;
                                  return os::Fstat(STDERR_FILENO, &st);
                                },
                                0},
                               {"statx /etc/shadow",
                                [] { return Sys(SYS_statx, AT_FDCWD, "/etc/shadow", 0, 0x7ff, g_buf); }, EPERM},
                               {"statx of a descriptor with an empty path",
                                [] { return Sys(SYS_statx, STDERR_FILENO, "", AT_EMPTY_PATH, 0x7ff, g_buf); }, EPERM},
                           };
#ifdef SYS_newfstatat
                           out.push_back({"newfstatat /etc/shadow",
                                          [] { return Sys(SYS_newfstatat, AT_FDCWD, "/etc/shadow", g_buf, 0); }, EPERM});
                           out.push_back({"newfstatat /etc/shadow with AT_EMPTY_PATH",
                                          [] {
                                            return Sys(SYS_newfstatat, AT_FDCWD, "/etc/shadow", g_buf, AT_EMPTY_PATH);
                                          },
                                          EPERM});
#endif
#ifdef SYS_stat
                           out.push_back({"stat /etc/shadow", [] { return Sys(SYS_stat, "/etc/shadow", g_buf); }, EPERM});
#endif
                           return out;
                         }),
            "");
}

// The serving process opens nothing at all, not even for reading: what it
// reads, the process reader opened.
TEST_P(SandboxTest, TheServingProcessOpensNothing) {
  const std::string hostname = "/etc/hostname";
  const std::string environ = TargetPath("environ");
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox,
                         [&](const Fds&) {
                           return std::vector<Probe>{
                               {"openat /etc/hostname",
                                [&] { return Closed(Raw(SYS_openat, AT_FDCWD, hostname.c_str(), O_RDONLY | O_CLOEXEC)); },
                                EPERM},
                               {"openat another process's environment",
                                [&] { return Closed(Raw(SYS_openat, AT_FDCWD, environ.c_str(), O_RDONLY)); }, EPERM},
                               {"openat /proc/1/environ",
                                [&] { return Closed(Raw(SYS_openat, AT_FDCWD, "/proc/1/environ", O_RDONLY)); }, EPERM},
                               {"openat a directory",
                                [&] { return Closed(Raw(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY)); },
                                EPERM},
                               {"readlinkat", [&] { return Sys(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", g_buf, 64); },
                                EPERM},
                           };
                         }),
            "");
}

void* Mapped(int prot) { return ::mmap(nullptr, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

const open_how* HowToOpen(std::uint64_t flags) {
  static open_how how{};
  how = open_how{.flags = flags, .mode = 0, .resolve = 0};
  return &how;
}

// What serving never does stays refused, through every form of each call.
// Without the filter each of these would succeed or fail otherwise than with
// EPERM (nobody holds no capability to write root's files, for instance).
TEST_P(SandboxTest, WhatServingNeverDoesIsRefused) {
  const std::string file = dir_.Path("file");
  const std::string fresh = dir_.Path("fresh");
  const std::string mem = TargetPath("mem");
  const pid_t target = target_;
  for (bool reader : {false, true}) {
  SCOPED_TRACE(reader ? "process reader" : "serving process");
  reader_policy_ = reader;
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox, [&](const Fds& fds) {
              sockaddr_in loopback{};
              loopback.sin_family = AF_INET;
              loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              loopback.sin_port = htons(9);
              std::vector<Probe> probes = {
                  // Files: written, created, truncated, removed, by any open form.
                  {"openat for writing", [&] { return Closed(Raw(SYS_openat, AT_FDCWD, file.c_str(), O_WRONLY)); },
                   EPERM},
                  {"openat to create",
                   [&] { return Closed(Raw(SYS_openat, AT_FDCWD, fresh.c_str(), O_RDONLY | O_CREAT, 0600)); }, EPERM},
                  {"openat to truncate",
                   [&] { return Closed(Raw(SYS_openat, AT_FDCWD, file.c_str(), O_RDONLY | O_TRUNC)); }, EPERM},
                  {"openat a temporary file",
                   [&] { return Closed(Raw(SYS_openat, AT_FDCWD, dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600)); },
                   EPERM},
                  {"openat another process's memory for writing",
                   [&] { return Closed(Raw(SYS_openat, AT_FDCWD, mem.c_str(), O_RDWR)); }, EPERM},
                  {"openat2, even read-only",
                   [&] {
                     return Closed(Raw(SYS_openat2, AT_FDCWD, file.c_str(), HowToOpen(O_RDONLY), sizeof(open_how)));
                   },
                   EPERM},
                  {"openat2 for writing",
                   [&] {
                     return Closed(Raw(SYS_openat2, AT_FDCWD, file.c_str(), HowToOpen(O_WRONLY), sizeof(open_how)));
                   },
                   EPERM},
#ifdef SYS_open
                  {"open for writing", [&] { return Closed(Raw(SYS_open, file.c_str(), O_RDWR)); }, EPERM},
                  {"open to create", [&] { return Closed(Raw(SYS_open, fresh.c_str(), O_WRONLY | O_CREAT, 0600)); },
                   EPERM},
                  {"open to truncate", [&] { return Closed(Raw(SYS_open, file.c_str(), O_RDONLY | O_TRUNC)); }, EPERM},
#endif
#ifdef SYS_creat
                  {"creat", [&] { return Closed(Raw(SYS_creat, fresh.c_str(), 0600)); }, EPERM},
#endif
                  {"unlink", [&] { return ::unlink(file.c_str()); }, EPERM},
                  {"open_by_handle_at", [] { return Sys(SYS_open_by_handle_at, AT_FDCWD, g_buf, O_RDONLY); },
                   EPERM},
                  {"memfd_create", [] { return Closed(Raw(SYS_memfd_create, "x", 0)); }, EPERM},
                  // Writes and messages anywhere but their own descriptors.
                  {"write to a descriptor other than 1 and 2",
                   [&] { return Sys(SYS_write, fds.pipe_write, "x", 1); }, EPERM},
                  {"writev to a descriptor other than 1 and 2",
                   [&] {
                     iovec iov{const_cast<char*>("x"), 1};
                     return Sys(SYS_writev, fds.pipe_write, &iov, 1);
                   },
                   EPERM},
                  {"write to standard input", [] { return Sys(SYS_write, STDIN_FILENO, "", 0); }, EPERM},
                  {"send over an internet socket opened before",
                   [&] {
                     return Sys(SYS_sendto, fds.inet, "x", 1, 0, &loopback, sizeof loopback);
                   },
                   EPERM},
                  // No new sockets or connections.
                  {"socket, internet", [&] { return Closed(Raw(SYS_socket, AF_INET, SOCK_STREAM, 0)); }, EPERM},
                  {"socket, IPv6", [&] { return Closed(Raw(SYS_socket, AF_INET6, SOCK_DGRAM, 0)); }, EPERM},
                  {"socket, netlink", [&] { return Closed(Raw(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG)); },
                   EPERM},
                  {"connect", [&] { return Sys(SYS_connect, fds.inet, &loopback, sizeof loopback); },
                   EPERM},
                  {"bind", [&] { return Sys(SYS_bind, fds.inet, &loopback, sizeof loopback); }, EPERM},
                  // Other processes: looked at, never touched.
                  {"ptrace attach", [=] { return static_cast<int>(::ptrace(PTRACE_ATTACH, target, nullptr, nullptr)); },
                   EPERM},
                  {"process_vm_readv",
                   [=] {
                     char buf[8];
                     iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(0x400000), sizeof buf};
                     return Sys(SYS_process_vm_readv, target, &local, 1, &remote, 1, 0);
                   },
                   EPERM},
                  {"process_vm_writev",
                   [=] {
                     char buf[8] = {};
                     iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(0x400000), sizeof buf};
                     return Sys(SYS_process_vm_writev, target, &local, 1, &remote, 1, 0);
                   },
                   EPERM},
                  {"tgkill another process", [] { return Sys(SYS_tgkill, INT_MAX, INT_MAX, 0); }, EPERM},
                  {"tkill another thread", [] { return Sys(SYS_tkill, INT_MAX, 0); }, EPERM},
                  {"kill", [] { return Sys(SYS_kill, ::getpid(), 0); }, EPERM},
                  // No processes or threads.
                  {"clone",
                   [] {
                     long rc = Raw(SYS_clone, SIGCHLD, 0, 0, 0, 0);
                     if (rc == 0) Raw(SYS_exit_group, 0);
                     return static_cast<int>(rc);
                   },
                   EPERM},
                  // ENOSYS, so that the C library falls back on clone, refused above.
                  {"clone3", [] { return Sys(SYS_clone3, nullptr, 0); }, ENOSYS},
                  {"vfork",
                   [] {
                     pid_t rc = ::vfork();
                     if (rc == 0) ::_exit(0);
                     return static_cast<int>(rc);
                   },
                   EPERM},
#ifdef SYS_fork
                  {"fork",
                   [] {
                     long rc = Raw(SYS_fork);
                     if (rc == 0) Raw(SYS_exit_group, 0);
                     return static_cast<int>(rc);
                   },
                   EPERM},
#endif
                  // No executable memory, by any mapping form.
                  {"mmap executable memory",
                   [&] { return Mapped(PROT_READ | PROT_EXEC) == MAP_FAILED ? -1 : 0; }, EPERM},
                  {"mprotect memory executable",
                   [&] {
                     void* p = Mapped(PROT_READ | PROT_WRITE);
                     return p == MAP_FAILED ? -2 : Sys(SYS_mprotect, p, 4096, PROT_READ | PROT_EXEC);
                   },
                   EPERM},
#ifdef SYS_pkey_mprotect
                  {"pkey_mprotect memory executable",
                   [&] {
                     void* p = Mapped(PROT_READ | PROT_WRITE);
                     return p == MAP_FAILED ? -2
                                            : Sys(SYS_pkey_mprotect, p, 4096, PROT_READ | PROT_EXEC, -1);
                   },
                   EPERM},
#endif
#ifdef SYS_mmap2
                  {"mmap2 executable memory",
                   [] {
                     return static_cast<int>(
                         Raw(SYS_mmap2, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                   },
                   EPERM},
#endif
                  // The process's own settings stay as the sandbox left them.
                  {"prctl", [] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }, EPERM},
                  {"setrlimit",
                   [] {
                     const rlimit some{1 << 20, 1 << 20};
                     return ::setrlimit(RLIMIT_CORE, &some);
                   },
                   EPERM},
                  {"capset, even to drop",
                   [] {
                     __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                     __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
                     return Sys(SYS_capset, &header, data);
                   },
                   EPERM},
                  {"fcntl F_SETFL", [&] { return Sys(SYS_fcntl, fds.pipe_write, F_SETFL, O_NONBLOCK); },
                   EPERM},
                  {"fcntl F_SETOWN", [&] { return Sys(SYS_fcntl, fds.pipe_write, F_SETOWN, ::getpid()); },
                   EPERM},
              };
              // Last: should they succeed, the program takes the child's place.
              char* const argv[] = {const_cast<char*>("true"), nullptr};
              probes.push_back({"execveat", [=] { return Sys(SYS_execveat, AT_FDCWD, "/bin/true", argv, nullptr, 0); },
                                EPERM});
              probes.push_back({"execve", [=] { return Sys(SYS_execve, "/bin/true", argv, nullptr); }, EPERM});
              return probes;
            }),
            "");
  }
}

// The newer calls a C library falls back from fail as on a kernel without
// them, under both filters: with ENOSYS, so that the older calls are made
// (and judged by the filter). Without the filter each would succeed or fail
// otherwise.
TEST_P(SandboxTest, NewerCallsTheCLibraryFallsBackFromAreMissing) {
  const std::map<std::string_view, std::function<int()>> probes = {
      {"clone3", [] { return Sys(SYS_clone3, nullptr, 0); }},
      {"close_range", [] { return Sys(SYS_close_range, INT_MAX, INT_MAX, 0); }},
      {"faccessat2", [] { return Sys(SYS_faccessat2, AT_FDCWD, kMissing, R_OK, AT_EACCESS); }},
      {"getrandom", [] { return Sys(SYS_getrandom, g_buf, 1, GRND_NONBLOCK); }},
  };
  std::set<std::string_view> listed, probed;
  for (const FallbackCall& call : FallbackCalls()) {
    if (call.present()) listed.insert(call.name);
  }
  for (const auto& [name, probe] : probes) probed.insert(name);
  EXPECT_EQ(listed, probed);
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "process reader" : "serving process");
    reader_policy_ = reader;
    EXPECT_EQ(RunSandboxed(Step::kWholeSandbox,
                           [&](const Fds&) {
                             std::vector<Probe> out;
                             for (const auto& [name, probe] : probes) out.push_back({name.data(), probe, ENOSYS});
                             return out;
                           }),
              "");
  }
}

// What the two processes do. The process reader: looking into another
// user's process (its descriptor links, environment and namespace) and
// opening the files it passes on. The serving process: reading what was
// opened for it, logging, allocating, and the socket-diagnostics exchange.
TEST_P(SandboxTest, WhatServingNeedsStillWorks) {
  const std::string fd_dir = TargetPath("fd");
  const std::string fd0 = TargetPath("fd/0");
  const std::string environ = TargetPath("environ");
  const std::string ns = TargetPath("ns/net");
  reader_policy_ = true;
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox, [&](const Fds& fds) {
              return std::vector<Probe>{
                  {"list another user's descriptors",
                   [&] {
                     os::UniqueFd dir;
                     Error err = os::OpenDir(fd_dir, &dir);
                     bool any = false;
                     if (!err) err = os::ForEachDirEntry(dir.get(), fd_dir, [&](const char*, unsigned char) { any = true; });
                     errno = err.errnum();
                     return err || !any ? -1 : 0;
                   },
                   0},
                  {"read another user's descriptor link",
                   [&] {
                     std::string target;
                     Error err = os::Readlink(fd0, &target);
                     errno = err.errnum();
                     return err ? -1 : 0;
                   },
                   0},
                  {"open another user's environment and the socket tables",
                   [&] {
                     if (Closed(Raw(SYS_openat, AT_FDCWD, environ.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return -1;
                     return Closed(Raw(SYS_openat, AT_FDCWD, "/proc/net/tcp", O_RDONLY | O_CLOEXEC)) < 0 ? -1 : 0;
                   },
                   0},
                  {"stat another user's namespace",
                   [&] {
                     struct stat st {};
                     return ::stat(ns.c_str(), &st);
                   },
                   0},
                  {"allocate and free a large block",
                   [] {
                     void* p = std::malloc(64 << 20);
                     std::free(p);
                     return p ? 0 : -1;
                   },
                   0},
                  {"messages on its pair", [&] { return DumpListeners(fds.diag, true) ? 0 : -1; }, 0},
              };
            }),
            "");

  reader_policy_ = false;
  // A file the reader would have passed: opened before the filter.
  os::UniqueFd passed(::open(environ.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(passed.valid());
  const int passed_fd = passed.get();
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox, [&](const Fds& fds) {
              return std::vector<Probe>{
                  {"read a file opened for it", [=] { return static_cast<int>(::read(passed_fd, g_buf, sizeof g_buf)) < 0 ? -1 : 0; },
                   0},
                  {"write to standard output", [] { return static_cast<int>(::write(STDOUT_FILENO, "", 0)); }, 0},
                  {"write to standard error", [] { return static_cast<int>(::write(STDERR_FILENO, "", 0)); }, 0},
                  {"local time",
                   [] {
                     std::time_t now = std::time(nullptr);
                     std::tm tm{};
                     return localtime_r(&now, &tm) ? 0 : -1;
                   },
                   0},
                  {"allocate and free a large block",
                   [] {
                     void* p = std::malloc(64 << 20);
                     std::free(p);
                     return p ? 0 : -1;
                   },
                   0},
                  {"socket diagnostics with sendto and recvfrom",
                   [&] { return DumpListeners(fds.diag, false) ? 0 : -1; }, 0},
                  {"socket diagnostics with sendmsg and recvmsg",
                   [&] { return DumpListeners(fds.diag, true) ? 0 : -1; }, 0},
              };
            }),
            "");
}

// A kernel without a layer: the helper serves with what it has and names
// what is missing in one line; what it has still works.
TEST_P(SandboxTest, KernelWithoutALayerServesWithTheOthers) {
  if (!SyscallFilterInBuild()) GTEST_SKIP() << "sanitizer builds enter the sandbox without the filter";
  struct Case {
    const char* kernel;
    std::string expected;
    bool helper_filter;  // whether the helper's own filter is in place
  };
  const Case cases[] = {
      {"ambient", "Serving without sandbox layers this kernel lacks: ambient capability set\n", true},
      {"no_new_privs", "Serving without sandbox layers this kernel lacks: no_new_privs, system-call filter\n", false},
      {"seccomp call", "Serving without sandbox layers this kernel lacks: system-call filter thread sync\n", true},
      {"thread sync", "Serving without sandbox layers this kernel lacks: system-call filter thread sync\n", true},
      {"seccomp", "Serving without sandbox layers this kernel lacks: system-call filter\n", false},
      // Before 4.14 the kernel has every layer but cannot log refused calls.
      {"audit log", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    // The simulated kernel is a filter itself: Seccomp shows 2 either way,
    // the socket call tells whether the helper's filter is there too.
    std::string out = RunSandboxed(
        Step::kWholeSandbox,
        [&](const Fds&) {
          return std::vector<Probe>{
              {"fstat",
               [] {
                 struct stat st {};
                 return os::Fstat(STDERR_FILENO, &st);
               },
               0},
              {"socket", [] { return ::socket(AF_INET, SOCK_DGRAM, 0); }, c.helper_filter ? EPERM : 0},
          };
        },
        testing::KernelWithout(c.kernel));
    EXPECT_EQ(out, c.expected);
  }
}

// A layer the kernel has but that fails stops the start, and the error says
// which layer.
TEST_P(SandboxTest, LayerThatFailsIsFatal) {
  if (!SyscallFilterInBuild()) GTEST_SKIP() << "sanitizer builds enter the sandbox without the filter";
  const std::pair<const char*, std::string> cases[] = {
      {"ambient fails", "ambient capability set: prctl PR_CAP_AMBIENT_CLEAR_ALL: Operation not permitted"},
      {"no_new_privs fails", "no_new_privs: prctl PR_SET_NO_NEW_PRIVS: Operation not permitted"},
      {"filter fails", "system-call filter: seccomp SECCOMP_SET_MODE_FILTER: Cannot allocate memory"},
  };
  for (const auto& [kernel, expected] : cases) {
    EXPECT_EQ(RunSandboxed(
                  Step::kWholeSandbox, [](const Fds&) { return std::vector<Probe>{}; },
                  testing::KernelWithout(kernel)),
              "sandbox: " + expected)
        << kernel;
  }
}

// The architecture token of this build's calls, and one of another
// architecture, which every filter refuses whatever the call.
#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64, kForeignArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64, kForeignArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_I386, kForeignArch = AUDIT_ARCH_X86_64;
#else
#error "the architecture token of this build's system calls"
#endif
// x32's calls come with this architecture's token and this bit set.
constexpr std::uint32_t kX32Bit = 0x40000000;
constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;

// Argument values the rules look at and those around them: small numbers
// and descriptors, this process's id, each bit alone (open flags,
// protections), fcntl commands, all ones; each also with its upper half set
// (a filter must compare all 64 bits) and cut to its lower half.
std::vector<std::uint64_t> ArgValues() {
  std::vector<std::uint64_t> specials = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0x7fffffff, 0x80000000, 0xffffffff, ~0ULL,
                                         F_SETFL, F_DUPFD_CLOEXEC, static_cast<std::uint64_t>(::getpid()),
                                         PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC,
                                         O_RDONLY | O_CLOEXEC | O_DIRECTORY, O_TMPFILE | O_RDWR};
  for (int bit = 0; bit < 64; ++bit) specials.push_back(1ULL << bit);
  std::set<std::uint64_t> out;
  for (std::uint64_t v : specials) {
    for (std::uint64_t near : {v - 1, v, v + 1}) {
      out.insert(near);
      out.insert(near | (1ULL << 32));
      out.insert(near & 0xffffffff);
    }
  }
  return {out.begin(), out.end()};
}

seccomp_data Call(std::uint32_t arch, std::uint32_t nr, std::uint64_t background) {
  seccomp_data d{};
  d.nr = static_cast<int>(nr);
  d.arch = arch;
  d.instruction_pointer = 0x401000;
  for (auto& arg : d.args) arg = background;
  return d;
}

std::string Describe(const seccomp_data& d) {
  std::string out = fmt::format("arch {:#x}, call {:#x}, arguments", d.arch, static_cast<std::uint32_t>(d.nr));
  for (std::uint64_t arg : d.args) out += fmt::format(" {:#x}", arg);
  return out;
}

// The two shapes of one policy's program, compared call by call outside the
// kernel: every call number up to past the last one this architecture has,
// its x32 form and another architecture's; at each number of a call of the
// tables (and beside the allowed ones) each argument in turn at every value of ArgValues,
// with the others all 0 and then all ones. A tree that sent a call down the
// wrong branch, dropped an argument check or compared only half of an
// argument answers otherwise than the linear program somewhere here.
TEST(FilterShapes, TheTreeAnswersEveryCallAsTheLinearProgramDoes) {
  Result<std::unique_ptr<FilterCompiler>> tree_compiler = FilterCompiler::Open(FilterShape::kTree);
  Result<std::unique_ptr<FilterCompiler>> linear_compiler = FilterCompiler::Open(FilterShape::kLinear);
  ASSERT_TRUE(tree_compiler.ok()) << tree_compiler.error().message();
  ASSERT_TRUE(linear_compiler.ok()) << linear_compiler.error().message();
  SyscallPolicy everything;
  for (std::size_t i = 0; i < kOperationCount; ++i) everything.Allow(static_cast<Operation>(i));
  everything.AllowOn(Operation::kWriteDescriptor, {1, 2}).AllowOn(Operation::kMessages, {3, 4});
  const std::pair<const char*, SyscallPolicy> policies[] = {{"serving", ServingPolicy({3, 7})},
                                                             {"reader", ReaderPolicy(5)},
                                                             {"store process", StoreChildPolicy(false)},
                                                             {"store process, loader-started", StoreChildPolicy(true)},
                                                             {"every operation", everything}};

  std::set<std::uint32_t> table_numbers;
  for (const SyscallForm& form : SyscallForms()) {
    if (!form.present()) continue;
    for (int near : {-1, 0, 1}) table_numbers.insert(static_cast<std::uint32_t>(form.nr + near));
  }
  for (const FallbackCall& call : FallbackCalls()) {
    if (call.present()) table_numbers.insert(static_cast<std::uint32_t>(call.nr));
  }
  const std::vector<std::uint64_t> values = ArgValues();
  std::vector<seccomp_data> calls;
  for (std::uint32_t nr = 0; nr < 1024; ++nr) {
    for (std::uint32_t arch_nr : {nr, nr | kX32Bit}) {
      for (std::uint64_t background : {0ULL, ~0ULL}) {
        calls.push_back(Call(kNativeArch, arch_nr, background));
        calls.push_back(Call(kForeignArch, arch_nr, background));
      }
    }
  }
  for (std::uint32_t nr : {0x7fffffffU, 0x80000000U, 0xffffffffU}) calls.push_back(Call(kNativeArch, nr, 0));
  for (std::uint32_t nr : table_numbers) {
    for (std::uint64_t background : {0ULL, ~0ULL}) {
      for (std::size_t arg = 0; arg < 6; ++arg) {
        for (std::uint64_t v : values) {
          calls.push_back(Call(kNativeArch, nr, background));
          calls.back().args[arg] = v;
        }
      }
    }
  }

  for (const auto& [name, policy] : policies) {
    SCOPED_TRACE(name);
    Result<CompiledFilter> tree = (*tree_compiler)->Compile(policy);
    Result<CompiledFilter> linear = (*linear_compiler)->Compile(policy);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    ASSERT_TRUE(linear.ok()) << linear.error().message();
    // libseccomp 2.5 and later build trees: every supported host has one.
    EXPECT_EQ(tree->shape, FilterShape::kTree);
    EXPECT_EQ(linear->shape, FilterShape::kLinear);

    std::string differences;
    int shown = 0;
    std::size_t tree_longest = 0, linear_longest = 0;
    for (const seccomp_data& call : calls) {
      const std::optional<testing::ProgramAnswer> t = testing::RunProgram(tree->program, call);
      const std::optional<testing::ProgramAnswer> l = testing::RunProgram(linear->program, call);
      ASSERT_TRUE(t && l) << "a program the kernel would not run: " << Describe(call);
      tree_longest = std::max(tree_longest, t->steps);
      linear_longest = std::max(linear_longest, l->steps);
      if (t->action != l->action && shown++ < 20) {
        differences += fmt::format("{}: tree {:#x}, linear {:#x}\n", Describe(call), t->action, l->action);
      }
    }
    EXPECT_EQ(differences, "");
    // The point of the tree: no call walks the whole program.
    EXPECT_LT(tree_longest, linear_longest);

    // Answers that tell the comparison is about something: each shape
    // allows some calls, refuses others and, where the policy limits
    // writes, looks at arguments.
    const SyscallForm* write_form = nullptr;
    const SyscallForm* close_form = nullptr;
    for (const SyscallForm& form : SyscallForms()) {
      if (form.name == "write") write_form = &form;
      if (form.name == "close") close_form = &form;
    }
    ASSERT_TRUE(write_form && close_form);
    seccomp_data write_out = Call(kNativeArch, static_cast<std::uint32_t>(write_form->nr), 0);
    write_out.args[0] = 1;
    seccomp_data write_elsewhere = write_out;
    write_elsewhere.args[0] = 9;
    // Whether the policy lets fd be written.
    auto writes = [&policy = policy](std::uint64_t fd) {
      const std::vector<int>* fds = policy.Descriptors(Operation::kWriteDescriptor);
      const bool on_fd = fds == nullptr || std::find(fds->begin(), fds->end(), static_cast<int>(fd)) != fds->end();
      return policy.Allows(Operation::kWriteDescriptor) && on_fd ? SECCOMP_RET_ALLOW : kRefused;
    };
    const std::pair<seccomp_data, std::uint32_t> anchors[] = {
        {Call(kNativeArch, static_cast<std::uint32_t>(close_form->nr), 0),
         policy.Allows(Operation::kCloseDescriptor) ? SECCOMP_RET_ALLOW : kRefused},
        {Call(kForeignArch, static_cast<std::uint32_t>(close_form->nr), 0), kRefused},
        {Call(kNativeArch, static_cast<std::uint32_t>(close_form->nr) | kX32Bit, 0), kRefused},
        {write_out, writes(1)},
        {write_elsewhere, writes(9)},
    };
    for (const auto& [call, expected] : anchors) {
      for (const CompiledFilter* program : {&*tree, &*linear}) {
        const std::optional<testing::ProgramAnswer> answer = testing::RunProgram(program->program, call);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->action, expected) << FilterShapeName(program->shape) << ": " << Describe(call);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SandboxTest, ::testing::Values(FilterShape::kTree, FilterShape::kLinear),
                         [](const ::testing::TestParamInfo<FilterShape>& info) {
                           return std::string(FilterShapeName(info.param));
                         });

}  // namespace
}  // namespace quellor
