#include "agents/quellor/capabilities.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/os/os.h"
#include "core/os/temp_dir.h"

namespace quellor {
namespace {

// Runs fn in a child process (capability changes must not reach the test
// runner) and gives its exit status: 0 when every step held, else the number
// of the first step that failed.
int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool CanOpen(const std::string& path) { return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).valid(); }

class CapabilitiesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand capabilities to an unprivileged user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    dir_.WriteFile("secret", "");
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);  // root's own file
  }

  os::TempDir dir_;
  const std::string secret_ = dir_.Path("secret");
};

TEST_F(CapabilitiesTest, DropHidesTheCapabilitiesUntilRaised) {
  EXPECT_EQ(InChild([&] {
              // An unprivileged user holding permitted capabilities, as after
              // executing a file with capabilities.
              if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                  ::setresuid(65534, 65534, 65534) != 0) {
                return 1;
              }
              if (RaiseEffectiveCapabilities()) return 2;
              CapabilitySets before;
              if (GetCapabilities(&before) || before.permitted == 0 || before.effective != before.permitted) return 3;
              if (!CanOpen(secret_)) return 4;

              if (DropEffectiveCapabilities()) return 5;
              CapabilitySets dropped;
              if (GetCapabilities(&dropped) || dropped.effective != 0 || dropped.permitted != before.permitted) return 6;
              if (CanOpen(secret_)) return 7;  // the caller's own rights only
              if (DropEffectiveCapabilities()) return 8;  // again: nothing to do

              if (RaiseEffectiveCapabilities()) return 9;
              CapabilitySets raised;
              if (GetCapabilities(&raised) || raised.effective != before.permitted) return 10;
              if (!CanOpen(secret_)) return 11;
              return 0;
            }),
            0);
}

TEST_F(CapabilitiesTest, WithoutCapabilitiesBothAreNoOps) {
  EXPECT_EQ(InChild([&] {
              if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
              CapabilitySets none;
              if (GetCapabilities(&none) || none.permitted != 0 || none.effective != 0) return 2;
              if (DropEffectiveCapabilities() || RaiseEffectiveCapabilities()) return 3;
              if (CanOpen(secret_)) return 4;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace quellor
