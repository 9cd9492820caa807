/*
 * Sets real permission bits on an empty temporary file and checks what CheckExePermissions makes
 * of them. A mode of 0500 is accepted, and other permission bits give an error that quotes the
 * path and spells out the bits found. The remaining tests cover a symbolic link, which is judged
 * by its target, and paths that do not exist.
 */
#include "agents/quellor/types/check_exe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/os/temp_dir_testing.h"

namespace quellor {
namespace {

class CheckExeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.WriteFile("quellor", ""); }

  // Must stay above path_, whose initialiser calls dir_.Path(); members are initialised in the
  // order of declaration.
  os::testing::TempDir dir_;
  const std::string path_ = dir_.Path("quellor");
};

TEST_F(CheckExeTest, ModesOfARealFile) {
  const struct {
    mode_t mode;
    const char* shown;  // nullptr: accepted
  } cases[] = {
      {0500, nullptr},
      {04500, nullptr},  // set-user-id plays no part
      {02500, nullptr},
      {01500, nullptr},
      {0550, "r-xr-x---"},
      {0700, "rwx------"},
      {0400, "r--------"},
      {0501, "r-x-----x"},
      {0000, "---------"},
      {0777, "rwxrwxrwx"},
  };
  for (const auto& c : cases) {
    // chmod() and stat() need no permission on the file itself, so the passes after mode 0000
    // still work.
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    Error err = CheckExePermissions(path_);
    if (c.shown == nullptr) {
      // Printed in octal, so that a failure shows the mode as the table writes it.
      EXPECT_FALSE(err) << std::oct << c.mode << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "File permissions for \"" + path_ + "\" are \"" + c.shown +
                                   "\" and expected \"r-x------\"");
    }
  }
}

TEST_F(CheckExeTest, LinksAreFollowed) {
  ASSERT_EQ(::chmod(path_.c_str(), 0500), 0);
  const std::string link = dir_.Path("link");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CheckExePermissions(link));  // the link's own bits are rwxrwxrwx
}

TEST_F(CheckExeTest, MissingFile) {
  const std::string missing = dir_.Path("gone");
  EXPECT_EQ(CheckExePermissions(missing).code(), ErrorCode::kNotFound);
  EXPECT_EQ(CheckExePermissions(missing).message(),
            "Could not stat() file \"" + missing + "\": stat " + missing + ": No such file or directory");
  // The path is quoted with escapes in the first part and shown raw in the system error.
  EXPECT_EQ(CheckExePermissions("/no\nsuch").message(),
            "Could not stat() file \"/no\\nsuch\": stat /no\nsuch: No such file or directory");
}

}  // namespace
}  // namespace quellor
