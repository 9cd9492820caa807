// Test support for the sandbox: a process made to look as if it ran on an
// older kernel, one that lacks a layer of the confinement (or has it, but it
// fails), or a system call the helper falls back from
// (core/os/kernel_testing.h simulates it).
//
//   if (!testing::SimulateKernel(testing::KernelWithout("ambient"))) ...
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_TESTING_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_TESTING_H_

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <string_view>
#include <vector>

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

}  // namespace quellor::testing

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_TESTING_H_
