/*
 * Checks parsing, formatting and resolving with tables of input and expected text, and with random
 * addresses compared against the C library. In the tables an empty expected string or host means
 * that the input must be refused. The resolver tests pass in lambdas that record how they were
 * called, which shows when a lookup happens and with what name; the last test uses the system's
 * resolver instead.
 */
#include "xnet/bind_str.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "xnet/ip.h"

namespace quellor::xnet {
namespace {

TEST(GetBindStrTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"10.0.0.1:080", "10.0.0.1:80"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:99999999999999999999", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1:abc", ""},
      {"10.0.0.1:+80", ""},
      {"10.0.0.1: 80", ""},
      {"0.0.0.0:22", "0.0.0.0:22"},
      {"010.000.000.001:80", "10.0.0.1:80"},  // leading zeros in IPv4 fields
      {"10.0.0.256:80", ""},
      {"10.0.0:80", ""},
      {"1.1.1:80", ""},  // host shorter than 7 characters
      {"0:22", "[::]:22"},
      {"00:22", ""},
      {"0:", ""},
      {"0:x", ""},
      {"[::1]:80", "[::1]:80"},
      {"::1:80", "[::1]:80"},
      {"fe80::1:8080", "[fe80::1]:8080"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"[::FFFF:0a00:0001]:80", "10.0.0.1:80"},
      {"[::10.0.0.1]:80", "[::a00:1]:80"},  // never a dotted tail
      {"[10.0.0.1]:80", "10.0.0.1:80"},
      {"[::1]", ""},
      {"::1", ""},
      {"[]:80", ""},
      {"[:]:80", ""},
      {"[::1]:", ""},
      {"[::1]:80]:81", ""},
      {"[fe80::1%eth0]:80", ""},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},
      {"[0:0:0:0:0:0:0:0]:1", "[::]:1"},
      {"", ""},
      {"ab", ""},
      {"localhost:80", ""},
  };
  // The streamed input names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(GetIPTest, TextForms) {
  struct Case {
    std::string in, want;  // want: GetIPStr, "" for nothing
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", "127.0.0.1"},
      {"001.02.003.0", "1.2.3.0"},
      {"0000000000001.0.0.0", "1.0.0.0"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::0:0", "::"},
      {"1::", "1::"},
      {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},  // equal runs: the first
      {"0:0:1:0:0:0:0:1", "0:0:1::1"},    // the longer run wins
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"ABCD:EF01::0001", "abcd:ef01::1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"[::1]", "::1"},
      {"1", ""},
      {"", ""},
      {"[::1", ""},
      {"::1]", ""},
      {"[]", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.-4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"1..2.3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"1:2:3:4:5:6:7::8", ""},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7", ""},
      {"1::2::3", ""},
      {":::", ""},
      {":1::", ""},
      {"1:", ""},
      {"12345::", ""},
      {"::g", ""},
      {"fe80::1%eth0", ""},
      {"1.2.3.4::", ""},
      {"::1.2.3.4:5", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::1.2.3.256", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;
    // Checked apart from the text because an IP of size 0 would also print as "", and the first
    // check alone would take it for a refusal.
    EXPECT_EQ(GetIP(c.in).has_value(), !c.want.empty()) << c.in;
  }
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->size(), 4u);
  // Bytes 10 and 11 are zero here, not ff, so the address is not IPv4-mapped and keeps its 16
  // bytes despite the dotted tail.
  EXPECT_EQ(GetIP("::1.2.3.4")->size(), 16u);
}

// Formatting agrees with the C library wherever it writes no dotted tail, and
// the produced text parses back to the same address.
TEST(GetIPTest, RandomAddressesRoundTrip) {
  // The fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> b{};
    for (int g = 0; g < 8; ++g) {
      // Mostly zero groups, so that runs of every length and position occur.
      if (rng() % 3 == 0) {
        // One draw in four stays below 16, which gives one-digit groups and now and then another
        // zero; the others span all 16 bits.
        unsigned v = rng() % 4 == 0 ? rng() % 16 : rng() & 0xffff;
        b[2 * g] = static_cast<std::uint8_t>(v >> 8);
        b[2 * g + 1] = static_cast<std::uint8_t>(v);
      }
    }
    IP ip = IP::V6(b);
    std::string text = IPText(ip);
    // ParseIP is used and not GetIP, because GetIP would cut an IPv4-mapped address to 4 bytes and
    // the comparison with ip would fail.
    auto back = ParseIP(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, ip) << text;
    char libc[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), libc, sizeof libc), nullptr);
    // inet_ntop writes some addresses, such as IPv4-mapped ones, with a dotted tail where IPText
    // writes hexadecimal groups, so those texts are not compared.
    if (std::string(libc).find('.') == std::string::npos) {
      EXPECT_EQ(text, libc);
    }
    std::array<std::uint8_t, 16> parsed{};
    // A second, independent parser catches a mistake that IPText and ParseIP might share and that
    // the round trip would hide.
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), parsed.data()), 1) << text;
    EXPECT_EQ(parsed, b) << text;
  }
}

TEST(GetIPAndPortTest, GivesBytesAndPort) {
  auto r = GetIPAndPort("[::1]:8080");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->ip.size(), 16u);
  // Network order puts the final 1 of ::1 in the last byte.
  EXPECT_EQ(r->ip.bytes()[15], 1);
  r = GetIPAndPort("0:0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, IP::V6(std::array<std::uint8_t, 16>{}));
  // Two characters are fewer than the three that the shortest form, such as "0:0", needs.
  EXPECT_FALSE(GetIPAndPort("a:"));
}

// Brackets are stripped one side at a time, so an unpaired one is accepted, while a bracket left
// inside the host, as in "[db[x]:1", refuses the text.
TEST(SplitHostAndPortTest, Table) {
  struct Case {
    std::string in, host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"dbhost:5432", "dbhost", 5432},
      {"[dbhost]:5432", "dbhost", 5432},
      {"dbhost]:5432", "dbhost", 5432},
      {"[dbhost:5432", "dbhost", 5432},
      {"[::1]:80", "::1", 80},
      {"db.example.com:080", "db.example.com", 80},
      {"db host:5432", "", 0},
      {"a,b:1", "", 0},
      {"a@b:1", "", 0},
      {"db!:1", "", 0},
      {":5432", "", 0},
      {"dbhost:", "", 0},
      {"dbhost", "", 0},
      {"[db[x]:1", "", 0},
      {"[]:1", "", 0},
      {"dbhost:65536", "", 0},
      {"dbhost:-1", "", 0},
  };
  for (const auto& c : cases) {
    HostAndPort hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    // A refused text must also give port 0: for "dbhost:65536" neither field may keep a part of
    // the input.
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(GetOrResolveBindStrTest, LiteralsSkipTheResolver) {
  int asked = 0;
  auto resolver = [&](const std::string&) -> std::optional<std::vector<std::string>> {
    // The answer differs from both literals below, so a needless lookup would show in the result
    // as well as in the count.
    ++asked;
    return std::vector<std::string>{"127.0.0.1"};
  };
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.1:080", resolver), std::vector<std::string>{"10.0.0.1:80"});
  EXPECT_EQ(GetOrResolveBindStr("[::ffff:10.0.0.1]:80", resolver), std::vector<std::string>{"10.0.0.1:80"});
  EXPECT_EQ(asked, 0);
}

TEST(GetOrResolveBindStrTest, NamesResolveInResolverOrder) {
  std::string asked_for;
  auto resolver = [&](const std::string& host) -> std::optional<std::vector<std::string>> {
    asked_for = host;
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1", "::1"};
    if (host == "mixed") {
      // One list covers an unparsable entry that is skipped, a mapped address that becomes IPv4,
      // upper case that becomes lower case, and a duplicate that stays.
      return std::vector<std::string>{"junk", "::ffff:10.1.1.1", "2001:DB8::1", "127.0.0.1", "127.0.0.1"};
    }
    if (host == "junk") return std::vector<std::string>{"not-an-address"};
    return std::nullopt;
  };
  EXPECT_EQ(GetOrResolveBindStr("localhost:80", resolver),
            (std::vector<std::string>{"127.0.0.1:80", "[::1]:80"}));
  // GetIP refuses "mixed" as an address, so the text goes on to SplitHostAndPort, which removes
  // the brackets; the resolver must be given the bare name.
  EXPECT_EQ(GetOrResolveBindStr("[mixed]:0443", resolver),
            (std::vector<std::string>{"10.1.1.1:443", "[2001:db8::1]:443", "127.0.0.1:443", "127.0.0.1:443"}));
  EXPECT_EQ(asked_for, "mixed");
  EXPECT_TRUE(GetOrResolveBindStr("junk:1", resolver).empty());
  EXPECT_TRUE(GetOrResolveBindStr("nowhere:1", resolver).empty());
  // Cleared so that the last check proves that neither text reached the resolver: "a host:1"
  // contains a space and "localhost" has no port.
  asked_for.clear();
  EXPECT_TRUE(GetOrResolveBindStr("a host:1", resolver).empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost", resolver).empty());
  EXPECT_EQ(asked_for, "");
}

// The system resolver answers "localhost" from the hosts file; no name server
// is asked.
TEST(GetOrResolveBindStrTest, SystemResolverFindsLocalhost) {
  auto binds = GetOrResolveBindStr("localhost:80");
  // Searches the list and does not compare all of it, since a system may also answer with ::1.
  EXPECT_NE(std::find(binds.begin(), binds.end(), "127.0.0.1:80"), binds.end()) << ::testing::PrintToString(binds);
  // A bind string must be its own normal form, so passing it through GetBindStr again changes
  // nothing.
  for (const auto& b : binds) EXPECT_EQ(GetBindStr(b), b);
}

}  // namespace
}  // namespace quellor::xnet
