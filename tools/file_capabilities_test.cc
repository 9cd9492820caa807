#include "tools/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quellor::check {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

std::string Le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

constexpr std::uint32_t kTwo = (1u << 2) | (1u << 19);  // cap_dac_read_search, cap_sys_ptrace

TEST(DecodeFileCapabilitiesTest, Revisions) {
  struct Case {
    const char* what;
    std::string attribute;
    std::uint64_t permitted;
    std::uint64_t inheritable;
    bool effective;
    std::optional<std::uint32_t> rootid;
  };
  const Case cases[] = {
      // What setcap cap_dac_read_search,cap_sys_ptrace+ep writes.
      {"revision 2, effective", Le32(0x02000001) + Le32(kTwo) + Le32(0) + Le32(0) + Le32(0), kTwo, 0, true, {}},
      {"revision 2, high word",
       Le32(0x02000000) + Le32(0) + Le32(1) + Le32(1u << 8) + Le32(0),
       std::uint64_t{1} << 40,
       1,
       false,
       {}},
      {"revision 1", Le32(0x01000001) + Le32(kTwo) + Le32(0), kTwo, 0, true, {}},
      {"revision 3, with its namespace's root",
       Le32(0x03000001) + Le32(kTwo) + Le32(0) + Le32(0) + Le32(0) + Le32(100000), kTwo, 0, true, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<FileCapabilities> caps = DecodeFileCapabilities(c.attribute);
    ASSERT_TRUE(caps.ok()) << caps.error().message();
    EXPECT_EQ(caps->permitted, c.permitted);
    EXPECT_EQ(caps->inheritable, c.inheritable);
    EXPECT_EQ(caps->effective, c.effective);
    EXPECT_EQ(caps->rootid, c.rootid);
  }
  for (const std::string& bad :
       {std::string("\x01\x02"), Le32(0x02000001) + Le32(kTwo) + Le32(0),
        Le32(0x01000001) + Le32(kTwo) + Le32(0) + Le32(0), Le32(0x04000000) + Le32(0) + Le32(0)}) {
    EXPECT_EQ(DecodeFileCapabilities(bad).code(), ErrorCode::kInvalid) << bad.size();
  }
}

TEST(CapabilityNamesTest, AsGetcapWritesThem) {
  EXPECT_EQ(CapabilityNames(kTwo), "cap_dac_read_search,cap_sys_ptrace");
  EXPECT_EQ(CapabilityNames((std::uint64_t{1} << 40) | (std::uint64_t{1} << 63)), "cap_checkpoint_restore,cap_63");
  EXPECT_EQ(CapabilityNames(0), "none");
}

TEST(ReadStartupLogTest, SortsTheWarnings) {
  StartupLog log = ReadStartupLog(
      "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Serving without sandbox layers this kernel lacks: ambient "
      "capability set, system-call filter thread sync\n"
      "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Cannot examine /proc/1/ns/net: Permission denied\n"
      "[quellor] 2026/01/02 03:04:05 [INFO] pid[7] an ordinary line\n"
      "[quellor] 2026/01/02 03:04:05 [ERROR] pid[7] something else\n"
      "a line of no level\n");
  EXPECT_THAT(log.missing_layers, ElementsAre("ambient capability set", "system-call filter thread sync"));
  EXPECT_THAT(log.namespace_lines, ElementsAre("Cannot examine /proc/1/ns/net: Permission denied"));
  EXPECT_THAT(log.other_warnings, ElementsAre("something else"));

  StartupLog quiet = ReadStartupLog("");
  EXPECT_THAT(quiet.missing_layers, IsEmpty());
  EXPECT_THAT(quiet.namespace_lines, IsEmpty());
  EXPECT_THAT(quiet.other_warnings, IsEmpty());
}

TEST(UnreadableProcessesTest, OnlyForLackOfRights) {
  const std::string denied = "Error opening  /proc/1/fd/ : open /proc/1/fd/: Permission denied";
  EXPECT_THAT(UnreadableProcesses("[quellor] 2026/01/02 03:04:05 [WARN] pid[7] " + denied +
                                  "\n"
                                  // A process that ended meanwhile is no lack of rights.
                                  "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Error opening  /proc/42/fd/ : open "
                                  "/proc/42/fd/: No such file or directory\n"
                                  "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] Error opening  /proc/43/fd/ : open "
                                  "/proc/43/fd/: Operation not permitted\n"),
              ElementsAre(Pair(1, denied), Pair(43, testing::HasSubstr("/proc/43/fd/"))));
}

TEST(FindingsTest, TextAndJson) {
  const std::vector<Finding> findings = {
      {"mode", true, "r-x------", ""},
      {"capabilities", false, "none on the file", "as root: setcap ..."},
  };
  EXPECT_EQ(FindingsText(findings),
            "ok       mode: r-x------\n"
            "problem  capabilities: none on the file; fix: as root: setcap ...\n");
  EXPECT_EQ(FindingsJson("/x/quellor", findings),
            "{\"ok\":false,\"helper\":\"/x/quellor\",\"checks\":[{\"check\":\"mode\",\"ok\":true,\"found\":"
            "\"r-x------\",\"todo\":\"\"},{\"check\":\"capabilities\",\"ok\":false,\"found\":\"none on the file\","
            "\"todo\":\"as root: setcap ...\"}]}\n");
}

}  // namespace
}  // namespace quellor::check
