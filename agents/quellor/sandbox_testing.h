// Test support for the sandbox: a process made to look as if it ran on an
// older kernel, one that lacks a layer of the confinement (or has it, but it
// fails).
//
// RunProgram runs a compiled filter on one call in this process, the way the
// kernel would, so that two programs can be compared call by call.
//
// SimulateKernel installs a system-call filter of its own (raw BPF, without
// libseccomp, whose probes of the kernel must stay fresh for the code under
// test) that answers some calls the way such a kernel does, EINVAL for a
// prctl option or seccomp flag it does not know, ENOSYS for a call it does
// not have, and lets everything else through. It needs CAP_SYS_ADMIN or
// no_new_privs, and lasts for the rest of the process and across exec.
//
//   if (!testing::SimulateKernel(testing::KernelWithout("ambient"))) ...
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_TESTING_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_TESTING_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace quellor::testing {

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

// The answers of a kernel that lacks, or fails, what names:
//   "ambient"           no ambient capability set (before Linux 4.3)
//   "no_new_privs"      no no_new_privs (before 3.5)
//   "seccomp call"      no seccomp() call (before 3.17; filters through prctl)
//   "thread sync"       the seccomp() call without its thread-sync flag
//   "seccomp"           no seccomp at all
//   "ambient fails"     an ambient set that cannot be changed (EPERM)
//   "audit log"         no SECCOMP_FILTER_FLAG_LOG (before 4.14)
//   "no_new_privs fails", "filter fails" (the filter's load: ENOMEM)
// Empty for any other name.
inline std::vector<KernelAnswer> KernelWithout(std::string_view what) {
  const long prctl = SYS_prctl;
  const long seccomp = SYS_seccomp;
  if (what == "ambient") return {{prctl, 0, 0xffffffff, PR_CAP_AMBIENT, false, EINVAL}};
  if (what == "no_new_privs") {
    return {{prctl, 0, 0xffffffff, PR_SET_NO_NEW_PRIVS, false, EINVAL},
            {prctl, 0, 0xffffffff, PR_GET_NO_NEW_PRIVS, false, EINVAL}};
  }
  if (what == "seccomp call") return {{seccomp, -1, 0, 0, false, ENOSYS}};
  if (what == "thread sync") {
    return {{seccomp, 1, SECCOMP_FILTER_FLAG_TSYNC, SECCOMP_FILTER_FLAG_TSYNC, false, EINVAL}};
  }
  if (what == "seccomp") {
    return {{prctl, 0, 0xffffffff, PR_GET_SECCOMP, false, EINVAL},
            {prctl, 0, 0xffffffff, PR_SET_SECCOMP, false, EINVAL},
            {seccomp, -1, 0, 0, false, ENOSYS}};
  }
  if (what == "audit log") {
    return {{seccomp, 1, SECCOMP_FILTER_FLAG_LOG, SECCOMP_FILTER_FLAG_LOG, false, EINVAL}};
  }
  if (what == "ambient fails") return {{prctl, 0, 0xffffffff, PR_CAP_AMBIENT, false, EPERM}};
  if (what == "no_new_privs fails") return {{prctl, 0, 0xffffffff, PR_SET_NO_NEW_PRIVS, false, EPERM}};
  if (what == "filter fails") return {{seccomp, 2, 0, 0, true, ENOMEM}};
  return {};
}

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

// What a program answers for one call, and how many instructions it ran
// through on the way; std::nullopt for a program the kernel would refuse to
// run this way (an instruction seccomp does not take, a jump or load out of
// bounds, no answer at its end).
struct ProgramAnswer {
  std::uint32_t action;
  std::size_t steps;
};

// Runs program on data as the kernel's seccomp does: classic BPF over
// struct seccomp_data, 32-bit words, with the scratch memory and the X
// register, every jump forward.
inline std::optional<ProgramAnswer> RunProgram(const std::vector<sock_filter>& program, const seccomp_data& data) {
  std::uint32_t a = 0, x = 0;
  std::uint32_t mem[BPF_MEMWORDS] = {};
  std::size_t steps = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    ++steps;
    const sock_filter& in = program[pc];
    const std::uint32_t src = BPF_SRC(in.code) == BPF_X ? x : in.k;
    switch (BPF_CLASS(in.code)) {
      case BPF_LD:
      case BPF_LDX: {
        std::uint32_t value = 0;
        switch (BPF_MODE(in.code)) {
          case BPF_ABS:
            if (BPF_CLASS(in.code) != BPF_LD || BPF_SIZE(in.code) != BPF_W || in.k % 4 != 0 ||
                in.k + 4 > sizeof data) {
              return std::nullopt;
            }
            std::memcpy(&value, reinterpret_cast<const char*>(&data) + in.k, 4);
            break;
          case BPF_IMM: value = in.k; break;
          case BPF_MEM:
            if (in.k >= BPF_MEMWORDS) return std::nullopt;
            value = mem[in.k];
            break;
          case BPF_LEN: value = sizeof data; break;
          default: return std::nullopt;
        }
        (BPF_CLASS(in.code) == BPF_LD ? a : x) = value;
        break;
      }
      case BPF_ST:
      case BPF_STX:
        if (in.k >= BPF_MEMWORDS) return std::nullopt;
        mem[in.k] = BPF_CLASS(in.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU:
        switch (BPF_OP(in.code)) {
          case BPF_ADD: a += src; break;
          case BPF_SUB: a -= src; break;
          case BPF_MUL: a *= src; break;
          case BPF_DIV:
            if (src == 0) return std::nullopt;
            a /= src;
            break;
          case BPF_MOD:
            if (src == 0) return std::nullopt;
            a %= src;
            break;
          case BPF_AND: a &= src; break;
          case BPF_OR: a |= src; break;
          case BPF_XOR: a ^= src; break;
          case BPF_LSH: a = src < 32 ? a << src : 0; break;
          case BPF_RSH: a = src < 32 ? a >> src : 0; break;
          case BPF_NEG: a = 0 - a; break;
          default: return std::nullopt;
        }
        break;
      case BPF_JMP: {
        std::size_t skip = 0;
        switch (BPF_OP(in.code)) {
          case BPF_JA: skip = in.k; break;
          case BPF_JEQ: skip = a == src ? in.jt : in.jf; break;
          case BPF_JGT: skip = a > src ? in.jt : in.jf; break;
          case BPF_JGE: skip = a >= src ? in.jt : in.jf; break;
          case BPF_JSET: skip = (a & src) != 0 ? in.jt : in.jf; break;
          default: return std::nullopt;
        }
        if (pc + skip + 1 >= program.size()) return std::nullopt;
        pc += skip;
        break;
      }
      case BPF_RET:
        return ProgramAnswer{BPF_RVAL(in.code) == BPF_A ? a : in.k, steps};
      case BPF_MISC:
        if (BPF_MISCOP(in.code) == BPF_TAX) {
          x = a;
        } else if (BPF_MISCOP(in.code) == BPF_TXA) {
          a = x;
        } else {
          return std::nullopt;
        }
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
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

}  // namespace quellor::testing

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_TESTING_H_
