#include "agents/sys/ps/bind_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "agents/sys/ps/socket_row.h"

namespace quellor::ps {
namespace {

using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

TEST(SanitizedBindsTest, OrderAndRejection) {
  auto no_resolver = [](const std::string&) -> std::optional<Strings> {
    ADD_FAILURE() << "resolver asked";
    return std::nullopt;
  };
  struct Case {
    Strings in;
    Strings unsorted, sorted;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"[::]:5432", "0.0.0.0:5432"}, {"[::]:5432", "0.0.0.0:5432"}, {"0.0.0.0:5432", "[::]:5432"}},
      {{"10.0.0.5:3306", "0.0.0.0:33060", "10.0.0.5:3306"},
       {"10.0.0.5:3306", "0.0.0.0:33060", "10.0.0.5:3306"},
       {"0.0.0.0:33060", "10.0.0.5:3306", "10.0.0.5:3306"}},
      {{"[::ffff:127.0.0.1]:80", "[::1]:080"}, {"127.0.0.1:80", "[::1]:80"}, {"127.0.0.1:80", "[::1]:80"}},
      {{"127.0.0.1:80", "not an address"}, {}, {}},
      {{"127.0.0.1:80", "127.0.0.1:99999"}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizedBinds(c.in, false, no_resolver), c.unsorted) << ::testing::PrintToString(c.in);
    EXPECT_EQ(sanitizedBinds(c.in, true, no_resolver), c.sorted) << ::testing::PrintToString(c.in);
  }
}

// The texts discovery hands over are formatted from decoded table addresses:
// whatever the address bytes and port, sorting never asks the host-name
// resolver, so no request can reach it (nor the files and sockets it uses).
TEST(SanitizedBindsTest, TableAddressesNeverReachTheResolver) {
  auto no_resolver = [](const std::string& host) -> std::optional<Strings> {
    ADD_FAILURE() << "resolver asked for " << host;
    return std::nullopt;
  };
  std::mt19937 rng(11);
  Strings texts;
  for (int n = 0; n < 5000; ++n) {
    const auto port = static_cast<std::uint16_t>(n % 3 == 0 ? (n % 2 ? 0 : 65535) : rng());
    std::array<std::uint8_t, 16> b{};
    for (auto& byte : b) byte = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
    if (n % 4 == 0) b[10] = b[11] = 0xff;  // IPv4-mapped, unmapped to IPv4 text
    const xnet::IP ip = n % 5 == 0 ? xnet::IP::V4(std::span<const std::uint8_t, 4>(b.data(), 4)) : xnet::IP::V6(b);
    texts.push_back(TcpAddrText(TcpAddr{ip, port}));
  }
  Strings sorted = sanitizedBinds(texts, true, no_resolver);
  EXPECT_EQ(sorted.size(), texts.size());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(sorted, texts);
}

TEST(SanitizedBindsTest, SortedModeResolvesNames) {
  auto resolver = [](const std::string& host) -> std::optional<Strings> {
    if (host == "db") return Strings{"::1", "10.0.0.2"};
    return std::nullopt;
  };
  EXPECT_EQ(sanitizedBinds({"db:5432", "0.0.0.0:1"}, true, resolver),
            (Strings{"0.0.0.0:1", "10.0.0.2:5432", "[::1]:5432"}));
  EXPECT_THAT(sanitizedBinds({"db:5432"}, false, resolver), IsEmpty());
  EXPECT_THAT(sanitizedBinds({"0.0.0.0:1", "nowhere:1"}, true, resolver), IsEmpty());
}

// What the helper's lookups use: no name is ever resolved, not even one that
// every host's hosts file knows.
TEST(SanitizedBindsTest, TheDefaultResolverResolvesNothing) {
  EXPECT_THAT(sanitizedBinds({"localhost:80"}, true), IsEmpty());
  EXPECT_EQ(sanitizedBinds({"[::1]:80", "127.0.0.1:80"}, true), (Strings{"127.0.0.1:80", "[::1]:80"}));
}

}  // namespace
}  // namespace quellor::ps
