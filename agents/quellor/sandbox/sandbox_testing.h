// Test support for the sandbox: a process made to look as if it ran on an
// older kernel, one that lacks a layer of the confinement (or has it, but it
// fails), or a system call the helper falls back from
// (core/os/kernel_testing.h simulates it).
//
// InstallSyscallFilter compiles a policy and loads it where the build's own
// confinement leaves the filter out (sanitizer builds), so that the same
// rules are checked there too.
//
// RunProgram runs a compiled filter on one call in this process, the way the
// kernel would, so that two programs can be compared call by call.
//
//   if (!testing::SimulateKernel(testing::KernelWithout("ambient"))) ...
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_SANDBOX_TESTING_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_SANDBOX_TESTING_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/quellor/sandbox/filter.h"
#include "core/error.h"
#include "core/os/kernel_testing.h"

namespace quellor::testing {

using os::testing::KernelAnswer;
using os::testing::KernelTakesFilters;
using os::testing::SimulateKernel;

// The answers of a kernel that lacks, or fails, what names:
//   "ambient"           no ambient capability set (before Linux 4.3)
//   "no_new_privs"      no no_new_privs (before 3.5)
//   "seccomp call"      no seccomp() call (before 3.17; filters through prctl)
//   "thread sync"       the seccomp() call without its thread-sync flag
//   "seccomp"           no seccomp at all
//   "ambient fails"     an ambient set that cannot be changed (EPERM)
//   "audit log"         no SECCOMP_FILTER_FLAG_LOG (before 4.14)
//   "no_new_privs fails", "filter fails" (the filter's load: ENOMEM)
// and the calls that the helper, or the C library under it, falls back from:
//   "close_range"       no close_range (before 5.9)
//   "close_range refused"  close_range refused with EPERM, as by a
//                       container's filter written before the call existed
//   "clone3"            no clone3 (before 5.3): threads through clone
//   "getrandom"         no getrandom (before 3.17): random bytes from
//                       /dev/urandom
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
  if (what == "close_range") return {{SYS_close_range, -1, 0, 0, false, ENOSYS}};
  if (what == "close_range refused") return {{SYS_close_range, -1, 0, 0, false, EPERM}};
  if (what == "clone3") return {{SYS_clone3, -1, 0, 0, false, ENOSYS}};
  if (what == "getrandom") return {{SYS_getrandom, -1, 0, 0, false, ENOSYS}};
  return {};
}

// Compiles policy in shape and loads it for every thread of this process.
inline Error InstallSyscallFilter(const SyscallPolicy& policy, FilterShape shape) {
  Result<std::unique_ptr<FilterCompiler>> compiler = FilterCompiler::Open(shape);
  if (!compiler.ok()) return compiler.error();
  Result<CompiledFilter> filter = (*compiler)->Compile(policy);
  if (!filter.ok()) return filter.error();
  compiler->reset();
  return LoadSyscallFilter(*filter, FilterThreads::kAll);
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

}  // namespace quellor::testing

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_SANDBOX_TESTING_H_
