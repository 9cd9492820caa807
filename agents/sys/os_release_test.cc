#include "agents/sys/os_release.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "core/os/temp_dir.h"

namespace quellor::sys {
namespace {

TEST(GetOsReleaseTest, FirstLineOfTheFile) {
  os::TempDir root;
  std::string release;
  for (auto [content, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"5.4.0-42-generic\n", "5.4.0-42-generic"},
           {"6.1.0", "6.1.0"},
           {"4.19.112+\nsecond line\n", "4.19.112+"},
           {"", ""},
       }) {
    root.WriteFile("sys/kernel/osrelease", content);
    EXPECT_FALSE(GetOsRelease(&release, root.path()));
    EXPECT_EQ(release, want);
  }
}

TEST(GetOsReleaseTest, MissingFile) {
  os::TempDir root;
  std::string release = "stale";
  Error err = GetOsRelease(&release, root.path());
  EXPECT_EQ(err.message(), "open " + root.path() + "/sys/kernel/osrelease: No such file or directory");
  EXPECT_EQ(release, "");
}

TEST(GetOsReleaseTest, MatchesTheRunningKernel) {
  utsname u;
  ASSERT_EQ(::uname(&u), 0);
  std::string release;
  ASSERT_FALSE(GetOsRelease(&release));
  EXPECT_EQ(release, u.release);
}

}  // namespace
}  // namespace quellor::sys
