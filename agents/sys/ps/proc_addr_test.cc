/*
 * Checks the address conversions from three sides. Printed addresses show which texts
 * parseAddrFromProc takes and refuses, raw bytes show the order within and across words, and a
 * round trip from bytes to text and back holds both decoders to the same answer.
 */
#include "agents/sys/ps/proc_addr.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;

TEST(ParseAddrFromProcTest, Table) {
  struct Case {
    std::string in, want;  // want: TcpAddrText, "" for nothing
  };
  // In the address the bytes are reversed, so 0100007F reads 7F 00 00 01, which is 127.0.0.1. The
  // port is read as written: 1F90 is 4096 + 3840 + 144 = 8080.
  const Case cases[] = {
      {"0100007F:0050", "127.0.0.1:80"},
      {"0100007F:1F90", "127.0.0.1:8080"},
      {"0100007f:1f90", "127.0.0.1:8080"},
      {"00000000:0050", "0.0.0.0:80"},
      {"0100007F:FFFF", "127.0.0.1:65535"},
      {"0100007F:0", "127.0.0.1:0"},
      {"0100007F:0000000050", "127.0.0.1:80"},
      {"00000000000000000000000001000000:0CEA", "[::1]:3306"},
      {"00000000000000000000000000000000:0016", "[::]:22"},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},
      {"000080FE00000000000000000100000:1538", ""},  // 31 digits
      {"000080FE000000000000000001000000:1538", "[fe80::1]:5432"},
      {"B80D0120000000000000000001000000:01BB", "[2001:db8::1]:443"},
      {"0000000000000000000000000100000A:0050", "[::a00:1]:80"},  // IPv4-compatible: no dotted tail
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F:-1", ""},
      {"0100007F:+50", ""},
      {"0100007F:0x50", ""},
      {"0100007F", ""},
      {"0100007F:0050:1", ""},
      {"00007F:0050", ""},
      {"0100007G:0050", ""},
      {"0100007:0050", ""},
      {":0050", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto addr = parseAddrFromProc(c.in);
    // A refused text is compared as an empty string, which no decoded address prints as, so good
    // and bad inputs share one table.
    EXPECT_EQ(addr ? TcpAddrText(*addr) : "", c.want) << c.in;
  }
  auto addr = parseAddrFromProc("0100007F:0050");
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip.size(), 4u);
  EXPECT_EQ(addr->port, 80);
  // A mapped address keeps its 16 bytes; only its text is IPv4.
  EXPECT_EQ(parseAddrFromProc("0000000000000000FFFF00000100007F:0050")->ip.size(), 16u);
}

TEST(ParseIPFromProcTest, ByteOrder) {
  auto v4 = parseIPFromProc("0100007F");
  ASSERT_TRUE(v4);
  EXPECT_THAT(v4->bytes(), ElementsAre(127, 0, 0, 1));
  auto v6 = parseIPFromProc("0102030405060708090A0B0C0D0E0F10");
  ASSERT_TRUE(v6);
  // All 16 bytes differ, so a byte put in the wrong place shows: each group of four is reversed
  // and the groups stay where they were.
  EXPECT_THAT(v6->bytes(), ElementsAre(4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13));
  // The last two have eight characters and pass the length check, so it is the digit check that
  // refuses them. 0100007F00 has only valid digits and fails by its length of 10.
  for (const char* bad : {"", "0", "0100007", "0100007F00", "zz00007F", "0100 07F"}) {
    EXPECT_FALSE(parseIPFromProc(bad)) << bad;
  }
  std::uint8_t b[] = {1, 2, 3};
  // With an odd count the middle byte stays in place.
  reverseBytes(b);
  EXPECT_THAT(b, ElementsAre(3, 2, 1));
}

// The kernel's form of an address column: written from the bytes, decoded
// back exactly, and decoded by parseAddrFromProc to the same address. Other
// forms that parseAddrFromProc takes are not the kernel's.
TEST(KernelProcAddrTest, WrittenAndReadBack) {
  struct Case {
    int family;
    const char* addr;
    std::uint16_t port;
    std::string text;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", 8080, "0100007F:1F90"},
      {AF_INET, "0.0.0.0", 0, "00000000:0000"},
      {AF_INET, "255.254.253.252", 65535, "FCFDFEFF:FFFF"},
      {AF_INET6, "::1", 3306, "00000000000000000000000001000000:0CEA"},
      {AF_INET6, "::ffff:127.0.0.1", 80, "0000000000000000FFFF00000100007F:0050"},
      {AF_INET6, "2001:db8::1", 443, "B80D0120000000000000000001000000:01BB"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 16> bytes{};
    ::inet_pton(c.family, c.addr, bytes.data());
    // For IPv4 only the first 4 of the 16 bytes are used; the rest stay zero in both arrays, so
    // comparing them whole also shows that the decoder wrote nothing past the address.
    const std::size_t size = c.family == AF_INET ? 4 : 16;
    char buf[kMaxProcAddrText];
    // FormatProcAddr adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(std::string(buf, FormatProcAddr(std::span<const std::uint8_t>(bytes.data(), size), c.port, buf)),
              c.text);
    std::array<std::uint8_t, 16> back{};
    std::uint16_t port = 0;
    ASSERT_EQ(DecodeKernelProcAddr(c.text, back, &port), size) << c.text;
    EXPECT_EQ(back, bytes) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    auto parsed = parseAddrFromProc(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_THAT(parsed->ip.bytes(), ::testing::ElementsAreArray(bytes.data(), size)) << c.text;
  }
  // Each text misses the kernel's form in one way. Lower-case digits and the wrong separator keep
  // the length of 13 and fail later, while a port of one, three or five digits already fails by
  // length. parseAddrFromProc would take 0100007F:0 as port 0.
  for (const char* other : {"0100007f:1F90", "0100007F:1f90", "0100007F:0", "0100007F:00050", "0100007F-1F90",
                            "0100007F:1F9G", "00000000000000000000000001000000:CEA", ""}) {
    std::array<std::uint8_t, 16> back{};
    std::uint16_t port = 0;
    EXPECT_EQ(DecodeKernelProcAddr(other, back, &port), 0u) << other;
  }
}

}  // namespace
}  // namespace quellor::ps
