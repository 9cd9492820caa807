// Local type descriptions for the value stream.
//
// C++ has no reflection, so every type that travels on the stream is
// described once at run time by a Type: its kind, its local type text, its
// element type (lists, references) or fields (records), and the operations to
// create, move and destroy a value of it. Encoder and decoder compile their
// plans from these descriptions.
//
// Scalars, lists, references and interface slots are described by TypeOf<T>;
// a record declares itself once through a static StreamType():
//
//   struct Point {
//     std::int64_t X = 0;
//     std::int64_t Y = 0;
//     static const stream::Type& StreamType() {
//       static const stream::Type type = stream::RecordType<Point>(
//           "example/geo", "Point", {stream::FieldOf<&Point::X>("X"), stream::FieldOf<&Point::Y>("Y")});
//       return type;
//     }
//   };
//
// Local storage of each kind: bool; std::int8_t..std::int64_t (the names
// "int8".."int64"; "int" is std::int64_t); std::uint8_t..std::uint64_t
// ("uint" and "uintptr" are std::uint64_t); float, double;
// std::complex<float>, std::complex<double>; std::string; the byte string
// std::vector<std::uint8_t>; lists std::vector<E> (lists of booleans are
// std::deque<bool>); references std::unique_ptr<E>; interface slots classes
// derived from stream::Interface.
#ifndef QUELLOR_STREAM_TYPE_H_
#define QUELLOR_STREAM_TYPE_H_

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quellor::stream {

enum class Kind : std::uint8_t {
  kBool,
  kInt,        // signed integer of width bits
  kUint,       // unsigned integer of width bits
  kFloat,      // bits 32 or 64
  kComplex,    // bits 64 (two floats) or 128 (two doubles)
  kString,     // text
  kBytes,      // byte string ("[]uint8")
  kList,       // list of elem
  kRecord,     // fields in declaration order
  kReference,  // a reference to elem, possibly absent
  kInterface,  // a slot that holds a value of any type it accepts, or nothing
};

struct Type;
class Interface;

struct Field {
  std::string name;
  const Type& (*type)();      // resolved lazily, so a record may refer to itself
  void* (*get)(void* record);  // the field inside a record value
  // Whether the field travels: its name begins with an upper-case letter.
  bool sent() const { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }
};

struct Type {
  Kind kind = Kind::kBool;
  std::string name;        // local type text: "int8", "[]string", "types.GetVersionArgs", "*types.Quellor"
  std::string short_name;  // records and interfaces: the name without package ("GetVersionArgs")
  std::string pkg_path;    // records and interfaces: import path of the declaring package
  int bits = 0;            // numbers: width of the local storage
  const Type* elem = nullptr;  // lists and references
  std::vector<Field> fields;   // records

  // Storage of one value.
  std::size_t size = 0;
  std::size_t align = 0;
  void (*construct)(void* at) = nullptr;  // a zero value
  void (*destroy)(void* at) = nullptr;
  void (*move_construct)(void* at, void* from) = nullptr;
  void (*move_assign)(void* to, void* from) = nullptr;

  // Lists.
  std::size_t (*list_size)(const void* list) = nullptr;
  void (*list_resize)(void* list, std::size_t n) = nullptr;
  void* (*list_at)(void* list, std::size_t i) = nullptr;
  // References: the referenced value, or null when absent; with alloc set an
  // absent one is first made (a zero value).
  void* (*deref)(void* ref, bool alloc) = nullptr;
  // Interfaces: the slot, and whether it can hold a value of a concrete type.
  Interface* (*as_interface)(void* slot) = nullptr;
  bool (*accepts)(const Type& concrete) = nullptr;
};

// A value of any described type, or nothing: the content of an interface
// slot. Small values live inside the object; larger ones on the heap.
class Interface {
 public:
  Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
  Interface(Interface&& other) noexcept { MoveFrom(other); }
  Interface& operator=(Interface&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(other);
    }
    return *this;
  }
  ~Interface() { Reset(); }

  // The concrete type, or null for the absent value.
  const Type* type() const { return type_; }
  bool empty() const { return type_ == nullptr; }
  void* get() { return ptr_; }
  const void* get() const { return ptr_; }

  // The held value when it is of type T (by its described type), else null.
  template <typename T>
  T* As();
  template <typename T>
  const T* As() const;

  // Drops the held value; the slot becomes absent.
  void Reset();
  // Replaces the content with a zero value of type t and returns it.
  void* Emplace(const Type& t);
  // Replaces the content with v, under v's described type.
  template <typename T>
  void Set(T v);
  // Replaces the content with the value at from (moved out), of type t.
  void SetMoved(const Type& t, void* from);

 private:
  static constexpr std::size_t kInlineSize = 64;
  static bool FitsInline(const Type& t) { return t.size <= kInlineSize && t.align <= alignof(std::max_align_t); }
  void MoveFrom(Interface& other) noexcept;

  const Type* type_ = nullptr;
  void* ptr_ = nullptr;
  alignas(std::max_align_t) unsigned char inline_[kInlineSize];
};

// ---- Describing types ------------------------------------------------------

namespace internal {

template <typename T>
void SetStorage(Type* t) {
  t->size = sizeof(T);
  t->align = alignof(T);
  t->construct = [](void* at) { ::new (at) T(); };
  t->destroy = [](void* at) { static_cast<T*>(at)->~T(); };
  t->move_construct = [](void* at, void* from) { ::new (at) T(std::move(*static_cast<T*>(from))); };
  t->move_assign = [](void* to, void* from) { *static_cast<T*>(to) = std::move(*static_cast<T*>(from)); };
}

template <typename M>
struct MemberOf;
template <typename C, typename F>
struct MemberOf<F C::*> {
  using Class = C;
  using FieldType = F;
};

}  // namespace internal

// A scalar type (kBool .. kBytes) with storage T.
template <typename T>
Type ScalarType(Kind kind, std::string name, int bits = 0) {
  Type t;
  t.kind = kind;
  t.name = std::move(name);
  t.bits = bits;
  internal::SetStorage<T>(&t);
  return t;
}

// A list type with storage L (std::vector<E> or std::deque<bool>) whose
// elements are of type elem. Named "[]" and the element's text.
template <typename L>
Type ListType(const Type& elem) {
  Type t;
  t.kind = Kind::kList;
  t.name = "[]" + elem.name;
  t.elem = &elem;
  internal::SetStorage<L>(&t);
  t.list_size = [](const void* l) { return static_cast<const L*>(l)->size(); };
  t.list_resize = [](void* l, std::size_t n) { static_cast<L*>(l)->resize(n); };
  t.list_at = [](void* l, std::size_t i) -> void* { return &(*static_cast<L*>(l))[i]; };
  return t;
}

// A reference type, storage std::unique_ptr<E>. Named "*" and the element's text.
template <typename E>
Type ReferenceType(const Type& elem) {
  using P = std::unique_ptr<E>;
  Type t;
  t.kind = Kind::kReference;
  t.name = "*" + elem.name;
  t.elem = &elem;
  internal::SetStorage<P>(&t);
  t.deref = [](void* p, bool alloc) -> void* {
    auto& ptr = *static_cast<P*>(p);
    if (!ptr && alloc) ptr = std::make_unique<E>();
    return ptr.get();
  };
  return t;
}

// The last element of an import path: "types" for "agents/quellor/types".
std::string_view PackageName(std::string_view pkg_path);

// A record type R declared in the package pkg_path.
template <typename R>
Type RecordType(std::string pkg_path, std::string name, std::vector<Field> fields) {
  Type t;
  t.kind = Kind::kRecord;
  t.name = std::string(PackageName(pkg_path)) + "." + name;
  t.short_name = std::move(name);
  t.pkg_path = std::move(pkg_path);
  t.fields = std::move(fields);
  internal::SetStorage<R>(&t);
  return t;
}

// An interface slot type I (a class derived from Interface) declared in the
// package pkg_path. accepts decides which concrete types it can hold; null
// means any (an interface without operations).
template <typename I>
Type InterfaceType(std::string pkg_path, std::string name, bool (*accepts)(const Type&) = nullptr) {
  static_assert(std::is_base_of_v<Interface, I>);
  Type t;
  t.kind = Kind::kInterface;
  t.name = std::string(PackageName(pkg_path)) + "." + name;
  t.short_name = std::move(name);
  t.pkg_path = std::move(pkg_path);
  internal::SetStorage<I>(&t);
  t.as_interface = [](void* p) -> Interface* { return static_cast<I*>(p); };
  t.accepts = accepts ? accepts : [](const Type&) { return true; };
  return t;
}

// The scalar types whose names the registry holds from the start. Several
// names share one storage: "int" and "int64" are both std::int64_t but
// distinct types; TypeOf<std::int64_t> is "int".
const Type& BoolType();
const Type& IntType();
const Type& Int8Type();
const Type& Int16Type();
const Type& Int32Type();
const Type& Int64Type();
const Type& UintType();
const Type& Uint8Type();
const Type& Uint16Type();
const Type& Uint32Type();
const Type& Uint64Type();
const Type& UintptrType();
const Type& Float32Type();
const Type& Float64Type();
const Type& Complex64Type();
const Type& Complex128Type();
const Type& StringType();
const Type& BytesType();  // "[]uint8"

// The described type of a C++ type.
template <typename T, typename = void>
struct TypeTraits;

template <typename T>
const Type& TypeOf() {
  return TypeTraits<T>::Get();
}

#define QUELLOR_STREAM_SCALAR(T, fn) \
  template <>                        \
  struct TypeTraits<T> {             \
    static const Type& Get() { return fn(); } \
  };
QUELLOR_STREAM_SCALAR(bool, BoolType)
QUELLOR_STREAM_SCALAR(std::int8_t, Int8Type)
QUELLOR_STREAM_SCALAR(std::int16_t, Int16Type)
QUELLOR_STREAM_SCALAR(std::int32_t, Int32Type)
QUELLOR_STREAM_SCALAR(std::int64_t, IntType)
QUELLOR_STREAM_SCALAR(std::uint8_t, Uint8Type)
QUELLOR_STREAM_SCALAR(std::uint16_t, Uint16Type)
QUELLOR_STREAM_SCALAR(std::uint32_t, Uint32Type)
QUELLOR_STREAM_SCALAR(std::uint64_t, UintType)
QUELLOR_STREAM_SCALAR(float, Float32Type)
QUELLOR_STREAM_SCALAR(double, Float64Type)
QUELLOR_STREAM_SCALAR(std::complex<float>, Complex64Type)
QUELLOR_STREAM_SCALAR(std::complex<double>, Complex128Type)
QUELLOR_STREAM_SCALAR(std::string, StringType)
QUELLOR_STREAM_SCALAR(std::vector<std::uint8_t>, BytesType)
#undef QUELLOR_STREAM_SCALAR

// Records and interface slots describe themselves.
template <typename T>
struct TypeTraits<T, std::void_t<decltype(T::StreamType())>> {
  static const Type& Get() { return T::StreamType(); }
};

template <typename E>
struct TypeTraits<std::vector<E>, std::enable_if_t<!std::is_same_v<E, std::uint8_t> && !std::is_same_v<E, bool>>> {
  static const Type& Get() {
    static const Type type = ListType<std::vector<E>>(TypeOf<E>());
    return type;
  }
};

template <>
struct TypeTraits<std::deque<bool>> {
  static const Type& Get();
};

template <typename E>
struct TypeTraits<std::unique_ptr<E>> {
  static const Type& Get() {
    static const Type type = ReferenceType<E>(TypeOf<E>());
    return type;
  }
};

// One field of record R, for RecordType: FieldOf<&R::Member>("Member").
template <auto Member>
Field FieldOf(std::string name) {
  using M = internal::MemberOf<decltype(Member)>;
  using C = typename M::Class;
  using F = typename M::FieldType;
  return Field{std::move(name), &TypeOf<F>, [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); }};
}

// ---- Interface templates ---------------------------------------------------

template <typename T>
T* Interface::As() {
  return type_ == &TypeOf<T>() ? static_cast<T*>(ptr_) : nullptr;
}

template <typename T>
const T* Interface::As() const {
  return type_ == &TypeOf<T>() ? static_cast<const T*>(ptr_) : nullptr;
}

template <typename T>
void Interface::Set(T v) {
  SetMoved(TypeOf<T>(), &v);
}

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_TYPE_H_
