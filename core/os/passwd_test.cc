/*
 * Checks the passwd lookup at both levels. The first test runs FindPasswdEntry over one in-memory
 * text that mixes good and faulty lines, with a table of which uids must be found and with what
 * name and home. The second writes temporary files and goes through LookUpPasswdEntry, for the
 * error codes, the path in the message and the size limit.
 */
#include "core/os/passwd.h"

#include <gtest/gtest.h>

#include <string>

#include "core/os/temp_dir_testing.h"

namespace quellor::os {
namespace {

// The faulty lines are mostly right but for one detail, so that each tests one rule: the
// "+nisuser" line has seven fields and valid ids, and only its first character rules it out;
// "nogid" fails only on its empty gid.
constexpr std::string_view kFile =
    "root:x:0:0:root:/root:/bin/bash\n"
    "+nisuser::1000:1000:::\n"                 // compat lines are not entries
    "short:x:1001:1001:/home/short\n"          // six fields
    "long:x:1002:1002::/home/long:/bin/sh:x\n"  // eight fields
    "sign:x:+1003:1003::/home/sign:\n"
    "blank:x: 1004:1004::/home/blank:\n"
    "big:x:4294967295:1::/home/big:\n"         // (uid_t)-1
    "huge:x:99999999999:1::/home/huge:\n"
    ":x:1005:1005::/home/noname:\n"
    "ctl\x1b[2J:x:1006:1006::/home/ctl:\n"
    "nogid:x:1007::::\n"
    "agent:x:1008:1008:Agent,,,:/var/lib/agent:/usr/sbin/nologin\n"
    "again:x:1008:1008::/home/again:\n"        // the first entry wins
    "max:x:4294967294:0:::\n"
    "nohome:x:1009:1009:::/bin/false\n"
    "last:x:1010:1010::/home/last:/bin/sh";    // no final newline

TEST(FindPasswdEntryTest, Cases) {
  struct Case {
    std::uint32_t uid;
    const char* name;  // nullptr: not found
    const char* home;
  };
  const Case cases[] = {
      {0, "root", "/root"},
      {1000, nullptr, ""},  {1001, nullptr, ""}, {1002, nullptr, ""}, {1003, nullptr, ""},
      {1004, nullptr, ""},  {1005, nullptr, ""}, {1006, nullptr, ""}, {1007, nullptr, ""},
      {1008, "agent", "/var/lib/agent"},
      {4294967294u, "max", ""},
      {4294967295u, nullptr, ""},
      {1009, "nohome", ""},
      {1010, "last", "/home/last"},
      {1234, nullptr, ""},
  };
  for (const Case& c : cases) {
    Result<PasswdEntry> e = FindPasswdEntry(kFile, c.uid);
    // Handled first because a null name must not reach the comparison with a std::string below.
    if (c.name == nullptr) {
      EXPECT_EQ(e.code(), ErrorCode::kNotFound) << c.uid << " found " << (e.ok() ? e->name : "");
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.uid << ": " << e.error().message();
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->uid, c.uid);
    EXPECT_EQ(e->home, c.home) << c.uid;
  }
  // 99999999999 is not read as a uid cut to 32 bits.
  EXPECT_EQ(FindPasswdEntry(kFile, static_cast<std::uint32_t>(99999999999ull)).code(), ErrorCode::kNotFound);
  EXPECT_EQ(FindPasswdEntry("", 0).code(), ErrorCode::kNotFound);
  // Seven colons make eight empty fields, so that line already fails on its field count.
  EXPECT_EQ(FindPasswdEntry("\n\n:::::::\n", 0).code(), ErrorCode::kNotFound);
}

TEST(LookUpPasswdEntryTest, ReadsRegularFilesWithinTheLimit) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("passwd", kFile);
  Result<PasswdEntry> e = LookUpPasswdEntry(1008, path);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->name, "agent");

  Result<PasswdEntry> missing = LookUpPasswdEntry(1234, path);
  EXPECT_EQ(missing.code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message(), path + ": no user with uid 1234");
  EXPECT_EQ(LookUpPasswdEntry(0, dir.Path("none")).code(), ErrorCode::kNotFound);
  EXPECT_FALSE(LookUpPasswdEntry(0, dir.path()).ok());  // a directory

  // One byte past the limit is refused whole, not cut and searched.
  std::string big(kPasswdFileLimit - 1, '\n');
  big += "x";
  // The wanted entry stands at the very start, so a reader that cut the file at the limit would
  // find it and the test would fail.
  big = "agent:x:1008:1008::/a:\n" + big;
  const std::string big_path = dir.WriteFile("big", big);
  Result<PasswdEntry> refused = LookUpPasswdEntry(1008, big_path);
  EXPECT_FALSE(refused.ok());
  // A refused file must not look like an unknown user to callers that fall back on kNotFound.
  EXPECT_NE(refused.code(), ErrorCode::kNotFound);
}

}  // namespace
}  // namespace quellor::os
