#include "agents/sys/ps/proc_view.h"

#include <gtest/gtest.h>

#include <memory>

#include "agents/sys/ps/open_files.h"

namespace quellor::ps {
namespace {

// A view that was given no source is a fault of its maker: the first read
// through it ends the process with one FATAL line, and never reads /proc
// itself.
TEST(ProcViewDeathTest, AViewWithoutASourceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(getOpenFiles(ProcView{}, 1), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] .*Discovery was given no source to read /proc through");
  const ProcView view{.source = std::make_shared<LocalProcSource>("/nonexistent")};
  EXPECT_EQ(&view.Source(), view.source.get());
}

}  // namespace
}  // namespace quellor::ps
