// Numbers in their local storage, whose width a Type's bits give: integers
// of 8, 16, 32 or 64 bits, float or double, std::complex<float> (64) or
// std::complex<double> (128). On the stream every integer is 64 bits wide and
// every floating-point number a double; these widen on writing and narrow,
// when the value fits, on reading.
#ifndef QUELLOR_STREAM_NUMBERS_H_
#define QUELLOR_STREAM_NUMBERS_H_

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include "stream/type.h"

namespace quellor::stream {
namespace internal {

// Calls f with a zero of the storage type of an integer of bits.
template <typename I8, typename I16, typename I32, typename I64, typename F>
decltype(auto) ByWidth(int bits, F&& f) {
  switch (bits) {
    case 8: return f(I8{});
    case 16: return f(I16{});
    case 32: return f(I32{});
    default: return f(I64{});
  }
}

template <typename T, typename V>
bool StoreIfInRange(V v, void* p) {
  if (!std::in_range<T>(v)) return false;
  *static_cast<T*>(p) = static_cast<T>(v);
  return true;
}

inline bool FitsFloat(double v) { return !std::isfinite(v) || std::fabs(v) <= FLT_MAX; }

}  // namespace internal

inline std::int64_t LoadInt(const Type& t, const void* p) {
  return internal::ByWidth<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(
      t.bits, [p](auto zero) -> std::int64_t { return *static_cast<const decltype(zero)*>(p); });
}

inline std::uint64_t LoadUint(const Type& t, const void* p) {
  return internal::ByWidth<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(
      t.bits, [p](auto zero) -> std::uint64_t { return *static_cast<const decltype(zero)*>(p); });
}

inline double LoadFloat(const Type& t, const void* p) {
  return t.bits == 32 ? *static_cast<const float*>(p) : *static_cast<const double*>(p);
}

inline std::complex<double> LoadComplex(const Type& t, const void* p) {
  if (t.bits == 64) return *static_cast<const std::complex<float>*>(p);
  return *static_cast<const std::complex<double>*>(p);
}

// Store* return false, and store nothing, when v does not fit the storage.
inline bool StoreInt(const Type& t, std::int64_t v, void* p) {
  return internal::ByWidth<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(
      t.bits, [&](auto zero) { return internal::StoreIfInRange<decltype(zero)>(v, p); });
}

inline bool StoreUint(const Type& t, std::uint64_t v, void* p) {
  return internal::ByWidth<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(
      t.bits, [&](auto zero) { return internal::StoreIfInRange<decltype(zero)>(v, p); });
}

inline bool StoreFloat(const Type& t, double v, void* p) {
  if (t.bits != 32) {
    *static_cast<double*>(p) = v;
    return true;
  }
  if (!internal::FitsFloat(v)) return false;
  *static_cast<float*>(p) = static_cast<float>(v);
  return true;
}

inline bool StoreComplex(const Type& t, double re, double im, void* p) {
  if (t.bits != 64) {
    *static_cast<std::complex<double>*>(p) = {re, im};
    return true;
  }
  if (!internal::FitsFloat(re) || !internal::FitsFloat(im)) return false;
  *static_cast<std::complex<float>*>(p) = {static_cast<float>(re), static_cast<float>(im)};
  return true;
}

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_NUMBERS_H_
