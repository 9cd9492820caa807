#include "agents/quellor/sandbox/capabilities.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/quellor/sandbox/capabilities_testing.h"
#include "agents/quellor/sandbox/sandbox_testing.h"
#include "core/os/os.h"
#include "core/os/temp_dir_testing.h"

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

// Replaces the inheritable set, keeping the others.
bool SetInheritable(std::uint64_t caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].inheritable = static_cast<std::uint32_t>(caps);
  data[1].inheritable = static_cast<std::uint32_t>(caps >> 32);
  return ::syscall(SYS_capset, &header, data) == 0;
}

class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand capabilities to an unprivileged user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    dir_.WriteFile("secret", "");
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);  // root's own file
  }

  os::testing::TempDir dir_;
  const std::string secret_ = dir_.Path("secret");
};

TEST_F(CapabilitiesTest, KeepOnlyTrimsForGood) {
  EXPECT_EQ(InChild([&] {
              // An unprivileged user holding every capability in its permitted
              // set, one of them inheritable and ambient as well: more than a
              // file with capabilities should ever give.
              if (!testing::BecomeNobodyKeepingCapabilities()) return 1;
              if (!SetInheritable(os::CapabilityBit(CAP_NET_RAW)) ||
                  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0) {
                return 2;
              }
              CapabilitySets before;
              if (GetCapabilities(&before) || (before.permitted & os::kReaderCapabilities) != os::kReaderCapabilities ||
                  before.ambient != os::CapabilityBit(CAP_NET_RAW)) {
                return 3;
              }

              if (KeepOnlyCapabilities(os::kReaderCapabilities)) return 8;
              CapabilitySets kept;
              if (GetCapabilities(&kept) || kept.permitted != os::kReaderCapabilities ||
                  kept.effective != os::kReaderCapabilities || kept.inheritable != 0 || kept.ambient != 0) {
                return 9;
              }
              if (!CanOpen(secret_)) return 10;
              // What was dropped stays dropped.
              if (KeepOnlyCapabilities(~std::uint64_t{0})) return 11;
              CapabilitySets again;
              if (GetCapabilities(&again) || again.permitted != os::kReaderCapabilities) return 12;

              // Nothing kept: what the helper does before it reads its options.
              if (KeepOnlyCapabilities(0)) return 13;
              for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
                if (testing::StatusField(set) != "0000000000000000") return 14;
              }
              if (CanOpen(secret_)) return 15;  // the caller's own rights only
              if (KeepOnlyCapabilities(os::kReaderCapabilities) || GetCapabilities(&again) || again.permitted != 0) {
                return 16;
              }
              return 0;
            }),
            0);
}

TEST_F(CapabilitiesTest, DropAllLeavesNothingToRaiseOrRegain) {
  EXPECT_EQ(InChild([&] {
              if (!testing::BecomeNobodyKeepingCapabilities()) return 1;
              if (KeepOnlyCapabilities(~std::uint64_t{0}) || !CanOpen(secret_)) return 2;
              // One capability inheritable and ambient as well.
              if (!SetInheritable(os::CapabilityBit(CAP_DAC_READ_SEARCH)) ||
                  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) != 0) {
                return 3;
              }
              if (testing::StatusField("CapAmb") == "0000000000000000") return 3;
              if (testing::StatusField("NoNewPrivs") != "0") return 3;

              if (Error err = DropAllCapabilities()) return 4;
              for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
                if (testing::StatusField(set) != "0000000000000000") return 5;
              }
              if (testing::StatusField("NoNewPrivs") != "1") return 6;  // no exec can gain them back
              if (KeepOnlyCapabilities(~std::uint64_t{0}) || CanOpen(secret_)) return 7;
              return 0;
            }),
            0);
}

TEST_F(CapabilitiesTest, WithoutCapabilitiesEveryStepIsANoOp) {
  EXPECT_EQ(InChild([&] {
              const uid_t nobody = testing::kNobody;
              if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) return 1;
              CapabilitySets none;
              if (GetCapabilities(&none) || none.permitted != 0 || none.effective != 0) return 2;
              if (KeepOnlyCapabilities(0) || KeepOnlyCapabilities(os::kReaderCapabilities)) return 3;
              CapabilitySets after;
              if (GetCapabilities(&after) || after.permitted != 0 || after.effective != 0) return 4;
              if (CanOpen(secret_)) return 5;
              return 0;
            }),
            0);
}

// On a kernel without no_new_privs or without an ambient set every set is
// still emptied; an ambient set that cannot be cleared is an error that
// says so.
TEST_F(CapabilitiesTest, DropAllOnOlderKernels) {
  if (!testing::KernelTakesFilters()) GTEST_SKIP() << "this kernel (or emulator) takes no system-call filters";
  const std::pair<const char*, std::string> cases[] = {
      {"no_new_privs", ""},
      {"ambient", ""},
      {"ambient fails", "ambient capability set: prctl PR_CAP_AMBIENT_CLEAR_ALL: Operation not permitted"},
  };
  for (const auto& [kernel, error] : cases) {
    EXPECT_EQ(InChild([&, kernel = kernel, error = error] {
                // As root, so the simulated kernel needs no no_new_privs of its own.
                if (!testing::SimulateKernel(testing::KernelWithout(kernel))) return 1;
                if (!testing::BecomeNobodyKeepingCapabilities()) return 2;
                if (DropAllCapabilities().message() != error) return 3;
                if (!error.empty()) return 0;
                for (const char* set : {"CapInh", "CapPrm", "CapEff"}) {
                  if (testing::StatusField(set) != "0000000000000000") return 4;
                }
                if (KeepOnlyCapabilities(~std::uint64_t{0}) || CanOpen(secret_)) return 5;
                return 0;
              }),
              0)
        << kernel;
  }
}

}  // namespace
}  // namespace quellor
