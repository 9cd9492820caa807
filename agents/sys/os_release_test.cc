/*
 * Runs GetOsRelease on a temporary directory laid out like /proc, and then on the real /proc. The
 * cases cover where the text is cut, the error for a missing file and agreement with uname().
 */
#include "agents/sys/os_release.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "core/os/temp_dir_testing.h"

namespace quellor::sys {
namespace {

TEST(GetOsReleaseTest, FirstLineOfTheFile) {
  os::testing::TempDir root;
  // Only the first line feed cuts: "4.19.112+\nsecond line\n" gives "4.19.112+". Text without one
  // is kept whole, and an empty file is an empty release, not an error.
  for (auto [content, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"5.4.0-42-generic\n", "5.4.0-42-generic"},
           {"6.1.0", "6.1.0"},
           {"4.19.112+\nsecond line\n", "4.19.112+"},
           {"", ""},
       }) {
    root.WriteFile("sys/kernel/osrelease", content);
    Result<std::string> release = GetOsRelease(root.path());
    ASSERT_TRUE(release.ok()) << release.error().message();
    EXPECT_EQ(*release, want);
  }
}

TEST(GetOsReleaseTest, MissingFile) {
  os::testing::TempDir root;
  // Nothing was written below root, so opening the file fails.
  Result<std::string> release = GetOsRelease(root.path());
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.code(), ErrorCode::kNotFound);
  EXPECT_EQ(release.error().message(), "open " + root.path() + "/sys/kernel/osrelease: No such file or directory");
}

TEST(GetOsReleaseTest, MatchesTheRunningKernel) {
  utsname u;
  ASSERT_EQ(::uname(&u), 0);
  Result<std::string> release = GetOsRelease();
  ASSERT_TRUE(release.ok()) << release.error().message();
  EXPECT_EQ(*release, u.release);
}

}  // namespace
}  // namespace quellor::sys
