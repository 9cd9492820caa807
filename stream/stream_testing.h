// Byte helpers shared by the tests of the value stream and its users.
#ifndef QUELLOR_STREAM_STREAM_TESTING_H_
#define QUELLOR_STREAM_STREAM_TESTING_H_

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "stream/coding.h"

namespace quellor::streamtest {

// The bytes written as hexadecimal pairs, blanks ignored: Hex("FF 80").
inline std::string Hex(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// The bytes as upper-case hexadecimal pairs, each followed by a blank.
inline std::string HexText(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  return out;
}

// The encoding of one value by put, and of integers and texts in particular.
template <typename T>
std::string Encoded(void (*put)(std::string*, T), T value) {
  std::string out;
  put(&out, value);
  return out;
}
inline std::string UintBytes(std::uint64_t x) { return Encoded(stream::PutUint, x); }
inline std::string IntBytes(std::int64_t x) { return Encoded(stream::PutInt, x); }
inline std::string TextBytes(std::string_view s) { return Encoded(stream::PutLengthPrefixed, s); }

}  // namespace quellor::streamtest

#endif  // QUELLOR_STREAM_STREAM_TESTING_H_
