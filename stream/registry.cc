/*
 * Maps names to type descriptions and back, using two hash maps behind one reader-writer lock.
 * They live in a single object, built on first use and already filled with the scalar and list
 * names, to which the free functions at the end forward. A type is identified by the address of
 * its Type, so whatever is registered must stay at that address for the rest of the process.
 */
#include "stream/registry.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/format.h"
#include "stream/errors.h"

namespace quellor::stream {
namespace {

// Together with std::equal_to<> this lets find take a string_view directly, without building a
// std::string for each lookup.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Registry {
 public:
  // Needs no lock: the static in TheRegistry lets one thread build the object while others wait.
  Registry() {
    const Type* scalars[] = {&IntType(),       &Int8Type(),      &Int16Type(),     &Int32Type(),
                             &Int64Type(),     &UintType(),      &Uint8Type(),     &Uint16Type(),
                             &Uint32Type(),    &Uint64Type(),    &Float32Type(),   &Float64Type(),
                             &Complex64Type(), &Complex128Type(), &UintptrType(),  &BoolType(),
                             &StringType()};
    for (const Type* t : scalars) Add(t->name, *t);
    Add("[]uint8", BytesType());
    for (const Type* t : scalars) {
      if (t == &Uint8Type()) continue;  // the byte string stands for it
      const Type* list = ListOf(*t);
      Add(list->name, *list);
    }
  }

  Error Register(std::string_view name, const Type& t) {
    std::unique_lock lock(mu_);
    // Both lookups come before any write, so a refused call leaves the maps as they were. If the
    // name and the type are both taken, the name conflict is the one reported.
    auto by_name = by_name_.find(name);
    auto by_type = by_type_.find(&t);
    if (by_name != by_name_.end() && by_name->second == &t) return Error();
    if (by_name != by_name_.end()) {
      return StreamError(
          fmt::format("registering duplicate types for {}: {} != {}", Quote(name), by_name->second->name, t.name));
    }
    if (by_type != by_type_.end()) {
      return StreamError(
          fmt::format("registering duplicate names for {}: {} != {}", t.name, Quote(by_type->second), Quote(name)));
    }
    Add(std::string(name), t);
    return Error();
  }

  const Type* Lookup(std::string_view name) {
    std::shared_lock lock(mu_);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

  // The returned pointer outlives the lock because rehashing an unordered_map does not move its
  // elements.
  const std::string* NameOf(const Type& t) {
    std::shared_lock lock(mu_);
    auto it = by_type_.find(&t);
    return it == by_type_.end() ? nullptr : &it->second;  // entries are never removed
  }

 private:
  // The list type of a scalar: the one TypeOf gives for its storage, or, for
  // the names that share storage with another ("int64", "uint64",
  // "uintptr"), a list type of their own.
  const Type* ListOf(const Type& elem) {
    if (&elem == &Int64Type()) return &lists_.emplace_back(ListType<std::vector<std::int64_t>>(elem));
    if (&elem == &Uint64Type() || &elem == &UintptrType()) {
      return &lists_.emplace_back(ListType<std::vector<std::uint64_t>>(elem));
    }
    if (&elem == &BoolType()) return &TypeOf<std::deque<bool>>();
    if (&elem == &IntType()) return &TypeOf<std::vector<std::int64_t>>();
    if (&elem == &Int8Type()) return &TypeOf<std::vector<std::int8_t>>();
    if (&elem == &Int16Type()) return &TypeOf<std::vector<std::int16_t>>();
    if (&elem == &Int32Type()) return &TypeOf<std::vector<std::int32_t>>();
    if (&elem == &UintType()) return &TypeOf<std::vector<std::uint64_t>>();
    if (&elem == &Uint16Type()) return &TypeOf<std::vector<std::uint16_t>>();
    if (&elem == &Uint32Type()) return &TypeOf<std::vector<std::uint32_t>>();
    if (&elem == &Float32Type()) return &TypeOf<std::vector<float>>();
    if (&elem == &Float64Type()) return &TypeOf<std::vector<double>>();
    if (&elem == &Complex64Type()) return &TypeOf<std::vector<std::complex<float>>>();
    if (&elem == &Complex128Type()) return &TypeOf<std::vector<std::complex<double>>>();
    // Meant for StringType; a scalar added to the constructor's array without a branch above would
    // get this type too.
    return &TypeOf<std::vector<std::string>>();
  }

  void Add(std::string name, const Type& t) {
    // The copy has to precede the move below, which leaves name unspecified.
    by_type_[&t] = name;
    by_name_.emplace(std::move(name), &t);
  }

  std::shared_mutex mu_;
  // A deque, because emplace_back leaves earlier elements in place and the maps hold their
  // addresses.
  std::deque<Type> lists_;  // the list types named at start that TypeOf does not provide
  std::unordered_map<std::string, const Type*, NameHash, std::equal_to<>> by_name_;
  std::unordered_map<const Type*, std::string> by_type_;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // process-wide, never destroyed
  return *registry;
}

}  // namespace

Error RegisterName(std::string_view name, const Type& t) { return TheRegistry().Register(name, t); }

// Uses the full path, unlike t.name: "test/reg" and "A" give "test/reg.A" here but "reg.A" there,
// so packages sharing a last path element stay apart.
Error RegisterType(const Type& t) { return RegisterName(t.pkg_path + "." + t.short_name, t); }

const Type* LookupName(std::string_view name) { return TheRegistry().Lookup(name); }

const std::string* RegisteredName(const Type& t) { return TheRegistry().NameOf(t); }

}  // namespace quellor::stream
