// old_kernel: runs a command as if on a kernel that lacks layers of the
// helper's sandbox (or has them, but they fail), for the end-to-end tests.
//
//   old_kernel LAYER[,LAYER...] COMMAND [ARG...]
//
// LAYER is a name of testing::KernelWithout ("ambient", "thread sync",
// ...). The simulated kernel is a system-call filter, installed with root's
// CAP_SYS_ADMIN rather than no_new_privs, so that a helper run below it still
// gains its file capabilities; it lasts across exec.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agents/quellor/sandbox/sandbox_testing.h"
#include "core/ascii.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: old_kernel LAYER[,LAYER...] COMMAND [ARG...]\n");
    return 2;
  }
  std::vector<quellor::testing::KernelAnswer> answers;
  for (std::string_view layer : quellor::StrSplit(argv[1], ",")) {
    std::vector<quellor::testing::KernelAnswer> more = quellor::testing::KernelWithout(layer);
    if (more.empty()) {
      std::fprintf(stderr, "old_kernel: unknown layer %.*s\n", static_cast<int>(layer.size()), layer.data());
      return 2;
    }
    answers.insert(answers.end(), more.begin(), more.end());
  }
  if (!quellor::testing::SimulateKernel(answers)) {
    std::perror("old_kernel: seccomp");
    return 1;
  }
  ::execvp(argv[2], argv + 2);
  std::perror("old_kernel: exec");
  return 127;
}
