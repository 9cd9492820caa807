/*
 * Defines the one Type object behind each scalar name and the storage handling of Interface. An
 * Interface keeps its value either in its own buffer or in a heap block, and works on it only
 * through the function pointers of the held Type. That Type is kept by address, so it must outlive
 * the value.
 */
#include "stream/type.h"

#include <cstring>

namespace quellor::stream {

std::string_view PackageName(std::string_view pkg_path) {
  std::size_t slash = pkg_path.rfind('/');
  return slash == std::string_view::npos ? pkg_path : pkg_path.substr(slash + 1);
}

// Each function owns a separate static, so types with equal storage and width, such as IntType and
// Int64Type, still differ by address. Being local, it is also ready when another file's static
// initializer asks for it.
#define QUELLOR_STREAM_DEFINE(fn, T, kind, name, bits)          \
  const Type& fn() {                                            \
    static const Type type = ScalarType<T>(kind, name, bits);   \
    return type;                                                \
  }
QUELLOR_STREAM_DEFINE(BoolType, bool, Kind::kBool, "bool", 8)
QUELLOR_STREAM_DEFINE(IntType, std::int64_t, Kind::kInt, "int", 64)
QUELLOR_STREAM_DEFINE(Int8Type, std::int8_t, Kind::kInt, "int8", 8)
QUELLOR_STREAM_DEFINE(Int16Type, std::int16_t, Kind::kInt, "int16", 16)
QUELLOR_STREAM_DEFINE(Int32Type, std::int32_t, Kind::kInt, "int32", 32)
QUELLOR_STREAM_DEFINE(Int64Type, std::int64_t, Kind::kInt, "int64", 64)
QUELLOR_STREAM_DEFINE(UintType, std::uint64_t, Kind::kUint, "uint", 64)
QUELLOR_STREAM_DEFINE(Uint8Type, std::uint8_t, Kind::kUint, "uint8", 8)
QUELLOR_STREAM_DEFINE(Uint16Type, std::uint16_t, Kind::kUint, "uint16", 16)
QUELLOR_STREAM_DEFINE(Uint32Type, std::uint32_t, Kind::kUint, "uint32", 32)
QUELLOR_STREAM_DEFINE(Uint64Type, std::uint64_t, Kind::kUint, "uint64", 64)
QUELLOR_STREAM_DEFINE(UintptrType, std::uint64_t, Kind::kUint, "uintptr", 64)
QUELLOR_STREAM_DEFINE(Float32Type, float, Kind::kFloat, "float32", 32)
QUELLOR_STREAM_DEFINE(Float64Type, double, Kind::kFloat, "float64", 64)
QUELLOR_STREAM_DEFINE(Complex64Type, std::complex<float>, Kind::kComplex, "complex64", 64)
QUELLOR_STREAM_DEFINE(Complex128Type, std::complex<double>, Kind::kComplex, "complex128", 128)
QUELLOR_STREAM_DEFINE(StringType, std::string, Kind::kString, "string", 0)
#undef QUELLOR_STREAM_DEFINE

const Type& BytesType() {
  static const Type type = ScalarType<std::vector<std::uint8_t>>(Kind::kBytes, "[]uint8");
  return type;
}

const Type& TypeTraits<std::deque<bool>>::Get() {
  static const Type type = ListType<std::deque<bool>>(BoolType());
  return type;
}

void Interface::Reset() {
  if (type_ == nullptr) return;
  type_->destroy(ptr_);
  // Aligned delete must pair with the aligned new used in Emplace and SetMoved.
  if (ptr_ != inline_) ::operator delete(ptr_, std::align_val_t(type_->align));
  type_ = nullptr;
  ptr_ = nullptr;
}

void* Interface::Emplace(const Type& t) {
  Reset();
  void* at = FitsInline(t) ? static_cast<void*>(inline_) : ::operator new(t.size, std::align_val_t(t.align));
  t.construct(at);
  // Set only after construction, so if allocation or construct throws, the slot stays absent and
  // Reset has nothing to destroy.
  type_ = &t;
  ptr_ = at;
  return at;
}

// Reset runs first, so from must not point into the value currently held. The moved-from object
// remains the caller's to destroy.
void Interface::SetMoved(const Type& t, void* from) {
  Reset();
  void* at = FitsInline(t) ? static_cast<void*>(inline_) : ::operator new(t.size, std::align_val_t(t.align));
  t.move_construct(at, from);
  type_ = &t;
  ptr_ = at;
}

// Expects this slot to be empty, as its callers ensure; a value held here would be overwritten
// without being destroyed.
void Interface::MoveFrom(Interface& other) noexcept {
  if (other.type_ == nullptr) return;
  // An inline value sits inside other, so its pointer cannot be taken over; the value itself has
  // to move.
  if (other.ptr_ == other.inline_) {
    other.type_->move_construct(inline_, other.inline_);
    other.type_->destroy(other.inline_);
    ptr_ = inline_;
  } else {
    ptr_ = other.ptr_;  // take over the heap block
  }
  type_ = other.type_;
  other.type_ = nullptr;
  other.ptr_ = nullptr;
}

}  // namespace quellor::stream
