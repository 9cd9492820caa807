#include "agents/sys/ps/socket_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quellor::ps {
namespace {

// Only the kernel's own text for a socket descriptor is one: "socket:[N]"
// with N in plain decimal within 64 bits; anything else is no socket.
TEST(ParseSocketLinkTest, Table) {
  struct Case {
    std::string link;
    std::optional<std::uint64_t> inode;
  };
  const Case cases[] = {
      {"socket:[24578]", 24578},
      {"socket:[0]", 0},
      {"socket:[4294967296]", 4294967296u},
      {"socket:[18446744073709551615]", UINT64_MAX},
      {"socket:[18446744073709551616]", std::nullopt},
      {"socket:[99999999999999999999]", std::nullopt},
      {"socket:[000000000000000000001]", std::nullopt},
      {"socket:[0024578]", std::nullopt},
      {"socket:[77]x", std::nullopt},
      {"socket:[1]]", std::nullopt},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"socket:[12", std::nullopt},
      {"socket:[-1]", std::nullopt},
      {"socket:[+1]", std::nullopt},
      {"socket:[ 1]", std::nullopt},
      {"xsocket:[1]", std::nullopt},
      {"[socket:[1]]", std::nullopt},
      {"Socket:[1]", std::nullopt},
      {std::string("socket:[1]\0", 11), std::nullopt},
      {"pipe:[1234]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSocketLink(c.link), c.inode) << c.link;
}

// The text written again from a number is the kernel's, and reads back as
// that number.
TEST(SocketLinkTextTest, RoundTrip) {
  for (std::uint64_t inode : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{24578}, std::uint64_t{UINT64_MAX}}) {
    const SocketLinkText text(inode);
    EXPECT_EQ(text.link(), "socket:[" + std::to_string(inode) + "]");
    EXPECT_EQ(text.inode(), std::to_string(inode));
    EXPECT_EQ(ParseSocketLink(text.link()), inode);
  }
  EXPECT_EQ(SocketLinkText(UINT64_MAX).link().size(), kMaxSocketLinkBytes);
}

}  // namespace
}  // namespace quellor::ps
