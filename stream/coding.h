// The scalar encodings of the value stream, over plain bytes.
//
// Put* append one encoding to a std::string. Get* read one from the front of
// a std::string_view, the cursor, and advance it past what they read; a Get
// that fails returns false and leaves the cursor where it was.
//
//   std::string buf;
//   PutUint(&buf, 300);                  // FE 01 2C
//   PutLengthPrefixed(&buf, "ab");       // 02 61 62
//   std::string_view in = buf;
//   std::uint64_t n;
//   std::string_view text;
//   bool ok = GetUint(&in, &n) && GetLengthPrefixed(&in, &text);
//
// Unsigned integer: a value up to 127 is one byte. A larger one is one byte
// holding the negated count of the bytes that follow (0xFF: one, down to
// 0xF8: eight), then the value big-endian without leading zero bytes; a
// reader also takes leading zero bytes. The first bytes 0x80 to 0xF7 are
// invalid. Signed integer: n >= 0 travels as the unsigned 2n, a negative n as
// (~n << 1) | 1. Floating-point number: the bits of the IEEE 754 double with
// their byte order reversed, as an unsigned integer. Length-prefixed bytes:
// the unsigned length, then the bytes.
#ifndef QUELLOR_STREAM_CODING_H_
#define QUELLOR_STREAM_CODING_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellor::stream {

// The most bytes that follow the first byte of an unsigned integer, and the
// most bytes one takes in all.
inline constexpr int kMaxUintTail = 8;
inline constexpr std::size_t kMaxUintLength = 1 + kMaxUintTail;

// How many bytes follow first, the first byte of an unsigned integer: 0 for
// 0x00..0x7F, 1..8 for 0xFF..0xF8, more than kMaxUintTail for the invalid
// 0x80..0xF7.
inline int UintTailLength(std::uint8_t first) { return first <= 0x7F ? 0 : -static_cast<std::int8_t>(first); }

// The signed and floating-point mappings onto unsigned integers.
inline std::uint64_t UintFromInt(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  return v < 0 ? (~u << 1) | 1 : u << 1;
}
inline std::int64_t IntFromUint(std::uint64_t u) {
  return (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
}
inline std::uint64_t UintFromFloat(double v) { return __builtin_bswap64(std::bit_cast<std::uint64_t>(v)); }
inline double FloatFromUint(std::uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// Writes the shortest encoding of v to dst, which has room for
// kMaxUintLength bytes, and returns its length.
inline std::size_t EncodeUint(char* dst, std::uint64_t v) {
  if (v <= 0x7F) {
    dst[0] = static_cast<char>(v);
    return 1;
  }
  int n = (std::bit_width(v) + 7) / 8;
  dst[0] = static_cast<char>(-n);
  for (int i = 0; i < n; ++i) dst[1 + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  return 1 + static_cast<std::size_t>(n);
}

inline void PutUint(std::string* dst, std::uint64_t v) {
  if (v <= 0x7F) {
    dst->push_back(static_cast<char>(v));
    return;
  }
  char buf[kMaxUintLength];
  dst->append(buf, EncodeUint(buf, v));
}
inline void PutInt(std::string* dst, std::int64_t v) { PutUint(dst, UintFromInt(v)); }
inline void PutFloat(std::string* dst, double v) { PutUint(dst, UintFromFloat(v)); }
inline void PutLengthPrefixed(std::string* dst, std::string_view bytes) {
  PutUint(dst, bytes.size());
  dst->append(bytes);
}

// False when in is empty, its first byte is invalid, or fewer bytes follow
// it than it announces.
inline bool GetUint(std::string_view* in, std::uint64_t* v) {
  if (in->empty()) return false;
  auto first = static_cast<std::uint8_t>(in->front());
  if (first <= 0x7F) {
    *v = first;
    in->remove_prefix(1);
    return true;
  }
  int k = UintTailLength(first);
  if (k > kMaxUintTail || in->size() - 1 < static_cast<std::size_t>(k)) return false;
  std::uint64_t x = 0;
  for (int i = 1; i <= k; ++i) x = x << 8 | static_cast<std::uint8_t>((*in)[i]);
  *v = x;
  in->remove_prefix(1 + static_cast<std::size_t>(k));
  return true;
}

inline bool GetInt(std::string_view* in, std::int64_t* v) {
  std::uint64_t u;
  if (!GetUint(in, &u)) return false;
  *v = IntFromUint(u);
  return true;
}

inline bool GetFloat(std::string_view* in, double* v) {
  std::uint64_t u;
  if (!GetUint(in, &u)) return false;
  *v = FloatFromUint(u);
  return true;
}

// Also false when the length is more than the bytes left.
inline bool GetLengthPrefixed(std::string_view* in, std::string_view* bytes) {
  std::string_view rest = *in;
  std::uint64_t n;
  if (!GetUint(&rest, &n) || n > rest.size()) return false;
  *bytes = rest.substr(0, n);
  rest.remove_prefix(n);
  *in = rest;
  return true;
}

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_CODING_H_
