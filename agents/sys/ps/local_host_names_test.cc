/*
 * Checks the fixed names with and without a host name added, then compares OfThisMachine with a
 * name the test reads and lower-cases by itself.
 */
#include "agents/sys/ps/local_host_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <string>

namespace quellor::ps {
namespace {

TEST(LocalHostNamesTest, FixedMembersAndMachineName) {
  const LocalHostNames fixed;
  const LocalHostNames with_web("web01");
  for (const char* name : {"", "localhost", "localhost.localdomain", "127.0.0.1", "localhost6",
                           "localhost6.localdomain6", "ip6-localhost", "ip6-loopback", "ip6-localnet",
                           "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters"}) {
    EXPECT_TRUE(fixed.Contains(name)) << name;
    // A host name comes on top of the fixed names; it replaces none of them.
    EXPECT_TRUE(with_web.Contains(name)) << name;
  }
  EXPECT_FALSE(fixed.Contains("LOCALHOST"));  // callers pass lower case
  EXPECT_FALSE(fixed.Contains("web01"));
  EXPECT_TRUE(with_web.Contains("web01"));

  char host[HOST_NAME_MAX + 1] = {};
  // If this call failed there would be no name to compare with, so the test stops here.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const LocalHostNames machine = LocalHostNames::OfThisMachine();
  EXPECT_EQ(machine.host_name(), lower);
  EXPECT_TRUE(machine.Contains(lower));
}

}  // namespace
}  // namespace quellor::ps
