/*
 * Tests the decoder on attributes built by hand, the naming of sets, and the errors of reading a
 * file. Le32 supplies the attributes word by word, so that each case shows its layout: a head word
 * with the revision in its top byte and the effective flag in bit 0, then the sets, then the root
 * id in revision 3. The last test goes through real files in a temporary directory.
 */
#include "tools/file_capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/os/temp_dir_testing.h"

namespace quellor::check {
namespace {

// Lowest byte first whatever the host's order: 0x02000001 becomes 01 00 00 02. The braces build
// the string from a list of characters, so zero bytes stay in it and the length is 4.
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
  // In revisions 2 and 3 the words after the head are permitted then inheritable, low halves
  // before high ones. In the high-word case 1u << 8 stands in the upper permitted word, hence bit
  // 32 + 8 = 40.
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
    // Stops the test here on failure, as the lines below read through caps, which then holds no
    // value.
    ASSERT_TRUE(caps.ok()) << caps.error().message();
    EXPECT_EQ(caps->permitted, c.permitted);
    EXPECT_EQ(caps->inheritable, c.inheritable);
    EXPECT_EQ(caps->effective, c.effective);
    EXPECT_EQ(caps->rootid, c.rootid);
  }
  // In turn: shorter than a head word, revision 2 with the 12 bytes of revision 1, revision 1 with
  // a word too many, and an unknown revision 4.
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

// A file without the attribute is told apart from one that cannot be read.
TEST(ReadFileCapabilitiesTest, NoneAndFailures) {
  os::testing::TempDir dir;
  Result<FileCapabilities> none = ReadFileCapabilities(dir.WriteFile("plain", "x"));
  EXPECT_EQ(none.code(), ErrorCode::kNotFound);
  EXPECT_EQ(none.error().errnum(), ENODATA);
  Result<FileCapabilities> missing = ReadFileCapabilities(dir.Path("missing"));
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  EXPECT_EQ(missing.error().message(), "getxattr security.capability: No such file or directory");
}

}  // namespace
}  // namespace quellor::check
