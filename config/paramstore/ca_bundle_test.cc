#include "config/paramstore/ca_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/os/temp_dir_testing.h"

namespace quellor::paramstore {
namespace {

TEST(FindCaBundle, TakesTheFirstNonEmptyRegularFile) {
  os::testing::TempDir dir;
  dir.MakeDir("a-directory");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);  // opened without waiting for a writer
  dir.WriteFile("empty", "");
  dir.WriteFile("first", "-----BEGIN CERTIFICATE-----\n");
  dir.WriteFile("second", "-----BEGIN CERTIFICATE-----\n");
  std::vector<std::string> owned;
  for (const char* name : {"missing", "a-directory", "fifo", "empty", "first", "second"}) {
    owned.push_back(dir.Path(name));
  }
  std::vector<const char*> paths;
  for (const std::string& p : owned) paths.push_back(p.c_str());

  Result<std::string> found = FindCaBundle(paths);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, dir.Path("first"));

  // None of them: every path is named, and the setting that names another.
  paths.resize(4);
  Result<std::string> none = FindCaBundle(paths);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(none.error().message(), "no CA certificates: none of " + owned[0] + ", " + owned[1] + ", " + owned[2] +
                                        ", " + owned[3] + " is a readable file; AWS_CA_BUNDLE names another");
}

}  // namespace
}  // namespace quellor::paramstore
