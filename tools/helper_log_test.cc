/*
 * Feeds short logs to both readers and compares what they keep. The lines carry the full prefix of
 * time, level and pid tag, so the splitting of a line is tested along with the sorting.
 */
#include "tools/helper_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quellor::check {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// One line for each way a line can go: a layer list, a network namespace warning, an ordinary INFO
// line, another ERROR and a line with no level. The last two checks of each list show that INFO
// and unlevelled lines leave no trace.
TEST(ReadStartupLogTest, SortsTheWarnings) {
  StartupLog log = ReadStartupLog(
      "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Serving without sandbox layers this kernel lacks: ambient "
      "capability set, system-call filter thread sync\n"
      "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Cannot examine /proc/1/ns/net: Permission denied\n"
      "[quellor] 2026/01/02 03:04:05 [INFO] pid[7] an ordinary line\n"
      "[quellor] 2026/01/02 03:04:05 [ERROR] pid[7] something else\n"
      "a line of no level\n");
  // The one layer line gives two entries, split at the comma and blank; the hyphen and inner
  // blanks stay.
  EXPECT_THAT(log.missing_layers, ElementsAre("ambient capability set", "system-call filter thread sync"));
  EXPECT_THAT(log.namespace_lines, ElementsAre("Cannot examine /proc/1/ns/net: Permission denied"));
  EXPECT_THAT(log.other_warnings, ElementsAre("something else"));

  // An empty log has no line that splits, so all three lists stay empty.
  StartupLog quiet = ReadStartupLog("");
  EXPECT_THAT(quiet.missing_layers, IsEmpty());
  EXPECT_THAT(quiet.namespace_lines, IsEmpty());
  EXPECT_THAT(quiet.other_warnings, IsEmpty());
}

TEST(UnreadableProcessesTest, OnlyForLackOfRights) {
  const std::string denied = "Error opening  /proc/1/fd/ : open /proc/1/fd/: Permission denied";
  // Process 1 is kept with its message whole, prefix removed, and 43 passes by the other wording
  // of a refusal.
  EXPECT_THAT(UnreadableProcesses("[quellor] 2026/01/02 03:04:05 [WARN] pid[7] " + denied +
                                  "\n"
                                  // A process that ended meanwhile is no lack of rights.
                                  "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Error opening  /proc/42/fd/ : open "
                                  "/proc/42/fd/: No such file or directory\n"
                                  "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Error opening  /proc/43/fd/ : open "
                                  "/proc/43/fd/: Operation not permitted\n"),
              ElementsAre(Pair(1, denied), Pair(43, testing::HasSubstr("/proc/43/fd/"))));
}

}  // namespace
}  // namespace quellor::check
