/*
 * Checks the sandbox from inside: a forked child becomes nobody, opens a few descriptors, gives up
 * privileges (and in most tests installs the system-call filter too), then runs a list of probes
 * and compares each one's errno with the expected one. Mismatches travel to the parent over a pipe
 * that serves as the child's standard output, and the parent turns them into a string that is
 * empty when everything behaved. Descriptors must be opened before the sandbox is entered, since
 * it refuses new sockets. A second process under another user, started in SetUp and killed in
 * TearDown, is what the probes on /proc, ptrace and foreign memory aim at.
 */
#include "agents/quellor/sandbox.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/quellor/capabilities.h"
#include "agents/quellor/capabilities_testing.h"
#include "core/os/os.h"
#include "core/os/temp_dir_testing.h"

namespace quellor {
namespace {

using testing::kNobody;
// The child writes this last. A report that does not end with it comes from a child that died or
// was replaced by another program on the way.
constexpr std::string_view kDone = "done\n";
// Differs from the probing child's user, so looking into the target under /proc has to rest on
// capabilities and not on a shared owner.
constexpr uid_t kOtherUser = 1;  // daemon: neither nobody nor root

// A socket-diagnostics dump of the listening TCP sockets over fd, through
// sendto/recvfrom or sendmsg/recvmsg; true when the kernel answered it to its
// end.
bool DumpListeners(int fd, bool with_msg) {
  // Header and request must lie next to each other, because the kernel reads them as one message.
  // Fields left at zero do not narrow the dump.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for a multipart answer closed by NLMSG_DONE, which the receive loop below
  // waits for.
  request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = AF_INET;
  request.req.sdiag_protocol = IPPROTO_TCP;
  // The mask has one bit per TCP state number; TCP_LISTEN is 10, so 1 << 10 = 1024 selects that
  // state alone.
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
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    iovec in{buf, sizeof buf};
    msghdr reply{};
    reply.msg_iov = &in;
    reply.msg_iovlen = 1;
    ssize_t n = with_msg ? ::recvmsg(fd, &reply, 0) : ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) return false;
    // NLMSG_NEXT also takes the length of the message it steps over off n, so n is what remains of
    // this datagram and NLMSG_OK stops at its end. The socket records themselves are passed over:
    // a machine without listeners still sends NLMSG_DONE. One datagram may not hold the whole
    // dump, hence the outer loop.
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

// What the sandboxed child checks, given what the fixture prepared.
struct Probe {
  const char* what;
  std::function<int()> call;  // the call's result; errno tells why it failed
  int expected_errno;         // 0: the call must succeed (result >= 0)
};

// Needs root. A test hands RunSandboxed a function that builds its probes; that function runs in
// the child, once the descriptors are open and the sandbox is entered.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so target_ stays -1 and TearDown has nothing to kill.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand capabilities to an unprivileged user";
    // The probes run as nobody, who must be able to pass through the directory to reach the file.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    dir_.WriteFile("file", "x");
    // Another user's process, to be looked at the way discovery looks.
    target_ = ::fork();
    ASSERT_GE(target_, 0);
    if (target_ == 0) {
      // The group goes first: once the user is no longer root, the right to change groups is gone.
      // The process then sleeps until TearDown kills it.
      if (::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0) {
        for (;;) ::pause();
      }
      ::_exit(1);
    }
  }

  void TearDown() override {
    // The guard matters: kill(-1, SIGKILL) would hit every process root may signal, and kill(0,
    // ...) the test's own process group.
    if (target_ > 0) {
      ::kill(target_, SIGKILL);
      ::waitpid(target_, nullptr, 0);
    }
  }

  // kPrivilegesOnly leaves the filter out, so that probes can ask prctl and setrlimit about the
  // result; DeniedCalls shows the whole sandbox refusing a prctl.
  enum class Step { kPrivilegesOnly, kWholeSandbox };

  // Runs the probes in a child that holds every capability as nobody (more
  // than the installed helper gets), with an internet socket, a pipe and a
  // socket-diagnostics socket open, and has taken the step. Gives one line
  // per probe that did not behave, and the child's own complaints.
  std::string RunSandboxed(Step step, const std::function<std::vector<Probe>(const Fds&)>& probes) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(report[1], STDOUT_FILENO);  // the helper's standard output: the one place it may write
      // The marker follows a set-up complaint as well: "cannot become nobody" arrives as "cannot
      // become nobodydone\n", and the parent cuts the marker off again.
      std::string out = InChild(step, probes).append(kDone);
      [[maybe_unused]] ssize_t write_n = ::write(STDOUT_FILENO, out.data(), out.size());
      // Straight to the kernel: the sanitizers' _exit wants calls the filter
      // refuses.
      ::syscall(SYS_exit_group, 0);
    }
    ::close(report[1]);
    std::string out;
    char buf[4096];
    // Reads to end of file before waiting for the child, which could otherwise block on a full
    // pipe while the parent waits for its exit. The end of file comes only because the parent has
    // closed its own copy of the write end.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The text is added behind whatever the child wrote, so the check for the marker below fails
    // too. A child killed by signal 9 before writing gives "child ended with status 9" and then
    // "the child did not finish".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended with status " + std::to_string(status);
    // A child that did not get to the end (a program it was to be kept from
    // executing took its place) says so.
    if (!out.ends_with(kDone)) return out + "\nthe child did not finish";
    // A clean run sends just the five bytes of the marker, 5 - 5 = 0, and gives the empty string
    // the tests expect.
    return out.substr(0, out.size() - kDone.size());
  }

  // Runs in the child only. The returned text covers failed set-up; probe mismatches have been
  // written to standard output by then.
  std::string InChild(Step step, const std::function<std::vector<Probe>(const Fds&)>& probes) {
    if (!testing::BecomeNobodyKeepingCapabilities()) return "cannot become nobody";
    Fds fds;
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    // The read end stays open too, so a write that got past the filter would succeed instead of
    // failing with EPIPE.
    fds.pipe_write = p[1];
    fds.inet = ::socket(AF_INET, SOCK_DGRAM, 0);
    fds.diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fds.inet < 0 || fds.diag < 0) return "sockets failed";
    // The filter is left out of sanitizer builds' helper; the test installs
    // it all the same, so the same rules are checked there too.
    Error err;
    if (step == Step::kPrivilegesOnly) {
      err = RestrictPrivileges();
    } else if (SyscallFilterInBuild()) {
      // Only diag is named for messages. The inet socket is just as open, which lets a probe show
      // that the filter goes by descriptor.
      err = EnterServingSandbox(SyscallPolicy{.message_fds = {fds.diag}});
    } else if (!(err = RestrictPrivileges())) {
      // Reached only when RestrictPrivileges gave no error; otherwise err keeps that error and the
      // filter is not installed.
      err = InstallSyscallFilter(SyscallPolicy{.message_fds = {fds.diag}});
    }
    if (err) return "sandbox: " + err.message();
    // The probes may hold references to fds and to the test's local variables: fds outlives the
    // loop, and the fork gave the child its own copy of the test's stack.
    for (const Probe& probe : probes(fds)) {
      errno = 0;
      int rc = probe.call();
      // errno counts only after a negative result. A refused open gives -1 and EPERM (1), which
      // matches; one that succeeds gives a descriptor, so 0 is compared with 1 and "create a file:
      // errno 0, expected 1" is reported.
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

  std::string TargetPath(const std::string& rest) const { return "/proc/" + std::to_string(target_) + "/" + rest; }

  os::testing::TempDir dir_;
  pid_t target_ = -1;
};

// The returned number is already closed and only tells success from failure. The mode matters only
// with O_CREAT. After a failed open nothing else is called, so errno is still the one open set.
int OpenAndClose(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return fd;
}

int ReadWhole(const std::string& path, std::string* content) {
  Error err = os::ReadFile(path, 1 << 20, content);
  // The os functions report through Error, while probes are judged by errno, so it is carried over
  // here.
  errno = err.errnum();
  return err ? -1 : 0;
}

// Status fields of the process, and what they must read.
int StatusShows(std::initializer_list<std::pair<const char*, const char*>> expected) {
  for (const auto& [name, value] : expected) {
    // A wrong value is no failed call and leaves no errno of its own; EINVAL makes the mismatch
    // visible to the comparison in InChild.
    if (testing::StatusField(name) != value) return errno = EINVAL, -1;
  }
  return 0;
}

TEST_F(SandboxTest, LeastPrivilege) {
  EXPECT_EQ(RunSandboxed(Step::kPrivilegesOnly,
                         [](const Fds&) {
                           return std::vector<Probe>{
                               {"status",
                                [] {
                                  // The masks are hexadecimal with one bit per capability: 0x80004
                                  // is bits 2 and 19, CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE.
                                  // Inheritable and ambient sets are empty, so neither hands a
                                  // capability to an executed program.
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
                                  // Starts from nonzero limits, so a getrlimit that fails cannot
                                  // pass for a limit of zero.
                                  rlimit core{1, 1};
                                  ::getrlimit(RLIMIT_CORE, &core);
                                  return core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : (errno = EINVAL, -1);
                                },
                                0},
                               {"core files cannot be allowed again",
                                [] {
                                  const rlimit some{1 << 20, 1 << 20};
                                  // No filter is installed in this test: the EPERM comes from the
                                  // hard limit of 0, which only a holder of CAP_SYS_RESOURCE may
                                  // raise.
                                  return ::setrlimit(RLIMIT_CORE, &some);
                                },
                                EPERM},
                           };
                         }),
            "");
}

TEST_F(SandboxTest, DeniedCalls) {
  const std::string file = dir_.Path("file");
  const std::string fresh = dir_.Path("fresh");
  const std::string mem = TargetPath("mem");
  const pid_t target = target_;
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox, [&](const Fds& fds) {
              return std::vector<Probe>{
                  {"create a file", [&] { return OpenAndClose(fresh, O_WRONLY | O_CREAT); }, EPERM},
                  {"open a file for writing", [&] { return OpenAndClose(file, O_RDWR); }, EPERM},
                  {"truncate a file on open", [&] { return OpenAndClose(file, O_RDONLY | O_TRUNC); }, EPERM},
                  {"open another process's memory for writing", [&] { return OpenAndClose(mem, O_WRONLY); }, EPERM},
                  {"remove a file", [&] { return ::unlink(file.c_str()); }, EPERM},
                  {"create an internet socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }, EPERM},
                  {"create an IPv6 socket", [] { return ::socket(AF_INET6, SOCK_DGRAM, 0); }, EPERM},
                  {"create a netlink socket", [] { return ::socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG); }, EPERM},
                  {"send over an internet socket opened before",
                   [&] {
                     // A datagram to loopback needs no listener to be sent, so without the filter
                     // this call would go through.
                     sockaddr_in to{};
                     to.sin_family = AF_INET;
                     to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                     to.sin_port = htons(9);
                     return static_cast<int>(
                         ::sendto(fds.inet, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
                   },
                   EPERM},
                  {"write to a descriptor other than 1 and 2",
                   [&] { return static_cast<int>(::write(fds.pipe_write, "x", 1)); }, EPERM},
                  {"start a process",
                   [] {
                     // With only SIGCHLD as flags this clone is a plain fork, made directly so
                     // that the C library cannot choose another call.
                     long rc = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
                     // Should the clone succeed, the new process must leave at once, or it would
                     // run the remaining probes a second time.
                     if (rc == 0) ::_exit(0);
                     return static_cast<int>(rc);
                   },
                   EPERM},
                  {"attach to another process",
                   [=] { return static_cast<int>(::ptrace(PTRACE_ATTACH, target, nullptr, nullptr)); }, EPERM},
                  {"read another process's memory",
                   [=] {
                     char buf[8];
                     // An unmapped remote address would give EFAULT, so EPERM does not depend on
                     // what the target has at this address.
                     iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(0x400000), sizeof buf};
                     return static_cast<int>(::process_vm_readv(target, &local, 1, &remote, 1, 0));
                   },
                   EPERM},
                  {"map executable memory",
                   [] {
                     // mmap returns a pointer, which is reduced to the -1 or 0 that a probe must
                     // give.
                     void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                     return p == MAP_FAILED ? -1 : 0;
                   },
                   EPERM},
                  {"make memory executable",
                   [] {
                     // The second way to executable memory: an ordinary writable page, which the
                     // policy allows, has its protection changed afterwards.
                     void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                     return p == MAP_FAILED ? -2 : ::mprotect(p, 4096, PROT_READ | PROT_EXEC);
                   },
                   EPERM},
                  {"become dumpable again", [] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }, EPERM},
                  // Last: should it succeed, the program takes the child's place.
                  {"execute a program",
                   [] {
                     // If this ran, the program would exit with status 0 and write nothing, so
                     // only the missing end marker would give it away.
                     char* const argv[] = {const_cast<char*>("true"), nullptr};
                     return ::execve("/bin/true", argv, nullptr);
                   },
                   EPERM},
              };
            }),
            "");
}

// What serving does: reading /proc, another user's process included (its
// descriptor links, environment and namespace), logging, allocating, and the
// socket-diagnostics exchange.
TEST_F(SandboxTest, WhatServingNeedsStillWorks) {
  const std::string fd_dir = TargetPath("fd");
  const std::string fd0 = TargetPath("fd/0");
  const std::string environ = TargetPath("environ");
  const std::string ns = TargetPath("ns/net");
  EXPECT_EQ(RunSandboxed(Step::kWholeSandbox, [&](const Fds& fds) {
              // Seccomp reads 2 when a filter is in force; 1 would be the strict mode.
              return std::vector<Probe>{
                  {"status shows the filter", [] { return StatusShows({{"NoNewPrivs", "1"}, {"Seccomp", "2"}}); }, 0},
                  {"read the socket tables",
                   [] {
                     std::string t;
                     return ReadWhole("/proc/net/tcp", &t);
                   },
                   0},
                  {"list another user's descriptors",
                   [&] {
                     std::vector<std::string> names;
                     Error err = os::ListDir(fd_dir, &names);
                     errno = err.errnum();
                     return err || names.empty() ? -1 : 0;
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
                  {"read another user's environment",
                   [&] {
                     std::string env;
                     return ReadWhole(environ, &env);
                   },
                   0},
                  {"stat another user's namespace",
                   [&] {
                     struct stat st {};
                     // stat follows the link into the namespace, for which the kernel checks the
                     // caller's ptrace rights over the target; lstat would look at the link alone.
                     return ::stat(ns.c_str(), &st);
                   },
                   0},
                  {"write to standard output", [] { return static_cast<int>(::write(STDOUT_FILENO, "", 0)); }, 0},
                  {"write to standard error", [] { return static_cast<int>(::write(STDERR_FILENO, "", 0)); }, 0},
                  {"local time",
                   [] {
                     // The conversion may make the C library load its time zone data, so this
                     // covers more than reading the clock.
                     std::time_t now = std::time(nullptr);
                     std::tm tm{};
                     return localtime_r(&now, &tm) ? 0 : -1;
                   },
                   0},
                  {"allocate and free a large block",
                   [] {
                     // 64 << 20 is 64 MiB, large enough that glibc maps the block by itself and
                     // unmaps it on free instead of growing the heap.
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

}  // namespace
}  // namespace quellor
