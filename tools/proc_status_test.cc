#include "tools/proc_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quellor::check {
namespace {

// A status file's lines as the kernel writes them: a tab after the colon,
// several values in one field, a capability mask of 16 digits.
TEST(ProcStatusTest, FieldsAndMasks) {
  const StatusFields fields = ParseStatus(
      "Name:\tquellor\n"
      "Uid:\t1000\t1000\t1000\t1000\n"
      "NoNewPrivs:\t1\n"
      "CapPrm:\t0000000000080004\n"
      "CapEff:\t000001ffffffffff\n"
      "CapBad:\t00000000000800x4\n"
      "no colon here\n"
      "Empty:\n");
  EXPECT_EQ(Field(fields, "Name"), "quellor");
  EXPECT_EQ(Field(fields, "Uid"), "1000\t1000\t1000\t1000");
  EXPECT_EQ(Field(fields, "NoNewPrivs"), "1");
  EXPECT_EQ(Field(fields, "Empty"), "");
  EXPECT_EQ(Field(fields, "Missing"), "");
  EXPECT_EQ(HexField(fields, "CapPrm"), (std::uint64_t{1} << 2) | (std::uint64_t{1} << 19));
  EXPECT_EQ(HexField(fields, "CapEff"), (std::uint64_t{1} << 41) - 1);
  EXPECT_EQ(HexField(fields, "CapBad"), 0u);
  EXPECT_EQ(HexField(fields, "Missing"), 0u);
  EXPECT_EQ(fields.count("no colon here"), 0u);
}

TEST(ProcStatusTest, OwnProcess) {
  EXPECT_EQ(ProcessUid(::getpid()), ::getuid());
  EXPECT_EQ(Field(StatusOf(::getpid()), "Pid"), std::to_string(::getpid()));
  // Beyond any pid the kernel hands out.
  EXPECT_EQ(ProcessUid(std::int64_t{1} << 40), std::nullopt);
  EXPECT_TRUE(StatusOf(-1).empty());
}

}  // namespace
}  // namespace quellor::check
