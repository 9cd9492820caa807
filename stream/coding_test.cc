/*
 * Pins the byte form of integers, floats and length-prefixed text against fixed hex, then reads
 * the same bytes back. The number tables run through ExpectRoundTrip, which passes each encoding
 * on to ExpectTruncationsFail. The remaining cases feed hand-written bytes and check that a
 * refused read leaves the input view at its full length.
 */
#include "stream/coding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Hex;
using testing::HexText;

// Every encoding cut short fails to read and leaves the cursor alone.
template <typename T, typename Get>
void ExpectTruncationsFail(const std::string& encoded, Get get) {
  for (std::size_t len = 0; len < encoded.size(); ++len) {
    std::string_view in(encoded.data(), len);
    T v{};
    EXPECT_FALSE(get(&in, &v)) << HexText(encoded) << "cut to " << len;
    EXPECT_EQ(in.size(), len);
  }
}

// Writes value, checks the bytes, reads it back from in front of a byte that
// must stay unread, and reads every shorter cut of it in vain.
template <typename T, typename Put, typename Get>
void ExpectRoundTrip(T value, const char* hex, Put put, Get get) {
  std::string encoded;
  put(&encoded, value);
  EXPECT_EQ(HexText(encoded), HexText(Hex(hex))) << value;
  std::string with_next = encoded + "\xAB";
  std::string_view in = with_next;
  T back{};
  ASSERT_TRUE(get(&in, &back)) << value;
  // Compared as bits because == would reject a NaN that came back intact and would accept 0.0 in
  // place of -0.0. bit_cast compiles only when T has 64 bits.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << hex;
  EXPECT_EQ(in, "\xAB");
  ExpectTruncationsFail<T>(encoded, get);
}

TEST(Coding, UnsignedIntegers) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // Values up to 127 are their own byte. Larger ones start with the negated count of the
  // big-endian bytes that follow: 256 needs two bytes, 01 00, and -2 as a byte is FE.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {65535, "FE FF FF"},
      {65536, "FD 01 00 00"},
      {(std::uint64_t{1} << 56) - 1, "F9 FF FF FF FF FF FF FF"},
      {std::uint64_t{1} << 56, "F8 01 00 00 00 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    ExpectRoundTrip(c.value, c.hex, PutUint, GetUint);
    char buf[kMaxUintLength];
    EXPECT_EQ(HexText(std::string_view(buf, EncodeUint(buf, c.value))), HexText(Hex(c.hex)));
  }
}

TEST(Coding, SignedIntegers) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  // The sign moves to the lowest bit and the result is written as an unsigned integer: 65 becomes
  // 130, hence FF 82, and -65 becomes (64 << 1) | 1 = 129, hence FF 81.
  const Case cases[] = {
      {0, "00"},
      {1, "02"},
      {-1, "01"},
      {63, "7E"},
      {-64, "7F"},
      {64, "FF 80"},
      {65, "FF 82"},
      {-65, "FF 81"},
      {1000, "FE 07 D0"},
      {-1000, "FE 07 CF"},
      {std::numeric_limits<std::int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
      {std::numeric_limits<std::int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) ExpectRoundTrip(c.value, c.hex, PutInt, GetInt);
}

TEST(Coding, FloatsKeepTheirBits) {
  struct Case {
    double value;
    const char* hex;
  };
  // The eight bytes of the double are reversed before it is written as an unsigned integer, so the
  // zero bytes at the end of a short fraction become leading ones and drop out: 17.0 is
  // 0x4031000000000000, reversed 0x3140, written FE 31 40.
  const Case cases[] = {
      {0.0, "00"},
      {-0.0, "FF 80"},
      {1.0, "FE F0 3F"},
      {2.0, "40"},
      {-1.0, "FE F0 BF"},
      {17.0, "FE 31 40"},
      {std::numeric_limits<double>::infinity(), "FE F0 7F"},
      {-std::numeric_limits<double>::infinity(), "FE F0 FF"},
      {std::numeric_limits<double>::quiet_NaN(), "FE F8 7F"},
      {std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), "F8 01 00 00 00 00 00 F0 7F"},  // a NaN payload
      {std::numeric_limits<double>::denorm_min(), "F8 01 00 00 00 00 00 00 00"},
      {std::numeric_limits<double>::max(), "F8 FF FF FF FF FF FF EF 7F"},
  };
  for (const Case& c : cases) ExpectRoundTrip(c.value, c.hex, PutFloat, GetFloat);
}

TEST(Coding, ReadingAcceptsLongFormsAndRefusesBadFirstBytes) {
  struct Case {
    const char* hex;
    std::uint64_t value;
  };
  const Case longer[] = {{"FF 05", 5}, {"FE 00 05", 5}, {"F8 00 00 00 00 00 00 00 80", 128}, {"FF 00", 0}};
  for (const Case& c : longer) {
    std::string bytes = Hex(c.hex);
    std::string_view in = bytes;
    std::uint64_t v;
    ASSERT_TRUE(GetUint(&in, &v)) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    EXPECT_TRUE(in.empty());
  }
  // 0x80 to 0xF7 would announce 9 to 128 bytes.
  for (int first = 0x80; first <= 0xF7; ++first) {
    // 200 more bytes follow, more than the 128 that 0x80 would announce, so the refusal comes from
    // the first byte and not from a lack of input.
    std::string bytes = std::string(1, static_cast<char>(first)) + std::string(200, '\x01');
    std::string_view in = bytes;
    std::uint64_t v;
    EXPECT_FALSE(GetUint(&in, &v)) << first;
    EXPECT_EQ(in.size(), bytes.size());
    EXPECT_GT(UintTailLength(static_cast<std::uint8_t>(first)), kMaxUintTail) << first;
  }
}

TEST(Coding, LengthPrefixedBytes) {
  // 200 bytes need a two-byte prefix, FF C8, so the cuts also fall inside the length. The last
  // text is built with an explicit size because its first byte is NUL.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string(200, 'x'), std::string("\0\xFF", 2)}) {
    std::string encoded;
    PutLengthPrefixed(&encoded, bytes);
    std::string_view in = encoded;
    std::string_view back;
    ASSERT_TRUE(GetLengthPrefixed(&in, &back)) << bytes.size();
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(in.empty());
    ExpectTruncationsFail<std::string_view>(encoded, GetLengthPrefixed);
  }
  EXPECT_EQ(HexText(testing::TextBytes("")), "00 ");
  EXPECT_EQ(HexText(testing::TextBytes("ab")), "02 61 62 ");
  // A length the bytes do not hold, and a length that is no integer.
  for (const char* hex : {"03 61 62", "80 61"}) {
    std::string bytes = Hex(hex);
    std::string_view in = bytes;
    std::string_view back;
    EXPECT_FALSE(GetLengthPrefixed(&in, &back)) << hex;
    // In the first case the length 3 can be read on its own, yet the cursor must still stand in
    // front of it after the failure.
    EXPECT_EQ(in.size(), bytes.size());
  }
}

}  // namespace
}  // namespace quellor::stream
