// Test support: a process made to look as if it ran on an older kernel, one
// that lacks some system calls or options, or refuses them the way a
// container's system-call filter does.
//
// SimulateKernel installs a system-call filter of its own (raw BPF, without
// libseccomp, whose probes of the kernel must stay fresh for the code under
// test) that answers some calls with an errno of their own, ENOSYS for a
// call such a kernel does not have, EINVAL for an option it does not know,
// and lets everything else through. It needs CAP_SYS_ADMIN or no_new_privs,
// and lasts for the rest of the process and across exec.
//
//   if (!os::testing::SimulateKernel({{.nr = SYS_close_range, .errnum = ENOSYS}})) ...
#ifndef QUELLOR_CORE_OS_KERNEL_TESTING_H_
#define QUELLOR_CORE_OS_KERNEL_TESTING_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace quellor::os::testing {

// How the simulated kernel answers one kind of call: calls numbered nr (and,
// with arg >= 0, whose argument arg matches) fail with errnum.
struct KernelAnswer {
  long nr;
  int arg = -1;
  std::uint32_t mask = 0xffffffff;  // the argument's low 32 bits, masked, equal value
  std::uint32_t value = 0;
  bool nonzero = false;  // instead: the whole argument is not 0
  int errnum = 0;
};

// Installs the answers as a filter. False when the kernel refused it.
inline bool SimulateKernel(const std::vector<KernelAnswer>& answers) {
  constexpr std::uint32_t kArgs = offsetof(seccomp_data, args);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint32_t kLow = 0, kHigh = 4;
#else
  constexpr std::uint32_t kLow = 4, kHigh = 0;
#endif
  auto load = [](std::uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
  auto jump_eq = [](std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf);
  };
  std::vector<sock_filter> prog;
  for (const KernelAnswer& a : answers) {
    // Each block ends in its RET; "skip" jumps land on the next block.
    const sock_filter ret =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(a.errnum) & SECCOMP_RET_DATA));
    prog.push_back(load(offsetof(seccomp_data, nr)));
    if (a.arg < 0) {
      prog.push_back(jump_eq(static_cast<std::uint32_t>(a.nr), 0, 1));
    } else if (a.nonzero) {
      const std::uint32_t at = kArgs + 8 * static_cast<std::uint32_t>(a.arg);
      prog.push_back(jump_eq(static_cast<std::uint32_t>(a.nr), 0, 5));
      prog.push_back(load(at + kLow));
      prog.push_back(jump_eq(0, 0, 2));  // low half not 0: answer
      prog.push_back(load(at + kHigh));
      prog.push_back(jump_eq(0, 1, 0));  // both halves 0: next block
    } else {
      const std::uint32_t at = kArgs + 8 * static_cast<std::uint32_t>(a.arg);
      prog.push_back(jump_eq(static_cast<std::uint32_t>(a.nr), 0, 4));
      prog.push_back(load(at + kLow));
      prog.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, a.mask));
      prog.push_back(jump_eq(a.value, 0, 1));
    }
    prog.push_back(ret);
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0;
}

// Whether this kernel takes system-call filters at all: an emulator (such as
// qemu's user mode) or a kernel without seccomp refuses them. Tried in a
// child, which the filter does not outlive.
inline bool KernelTakesFilters() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(SimulateKernel({}) ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quellor::os::testing

#endif  // QUELLOR_CORE_OS_KERNEL_TESTING_H_
