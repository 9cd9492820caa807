/*
 * Checks that the names present from the start resolve to a type and back to the same name, and
 * that registration keeps names and types one to one. The registry is shared by the whole process,
 * so what one test registers stays visible to the others.
 */
#include "stream/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace quellor::stream {
namespace {

TEST(Registry, HoldsTheScalarNamesFromTheStart) {
  const char* names[] = {"int",         "int8",      "int16",     "int32",      "int64",    "uint",     "uint8",
                         "uint16",      "uint32",    "uint64",    "float32",    "float64",  "complex64", "complex128",
                         "uintptr",     "bool",      "string",    "[]uint8",    "[]int",    "[]int8",   "[]int16",
                         "[]int32",     "[]int64",   "[]uint",    "[]uint16",   "[]uint32", "[]uint64", "[]float32",
                         "[]float64",   "[]complex64", "[]complex128", "[]uintptr", "[]bool", "[]string"};
  // 17 scalars, "[]uint8", and 16 lists, as uint8 gets no separate list: 17 + 1 + 16 = 34.
  static_assert(std::size(names) == 34);
  for (const char* name : names) {
    const Type* t = LookupName(name);
    ASSERT_NE(t, nullptr) << name;
    const std::string* back = RegisteredName(*t);
    ASSERT_NE(back, nullptr) << name;
    EXPECT_EQ(*back, name);
  }
  // The list types C++ code names are the registered ones.
  EXPECT_EQ(LookupName("[]string"), &TypeOf<std::vector<std::string>>());
  EXPECT_EQ(LookupName("int"), &TypeOf<std::int64_t>());
  EXPECT_NE(LookupName("int64"), LookupName("int"));  // same storage, distinct types
  EXPECT_EQ(LookupName("[]uint8")->kind, Kind::kBytes);
  EXPECT_EQ(LookupName("nothing"), nullptr);
}

struct A {
  std::int64_t X = 0;
  // The function-local static gives the type one address, which is what the registry compares.
  static const Type& StreamType() {
    static const Type t = RecordType<A>("test/reg", "A", {FieldOf<&A::X>("X")});
    return t;
  }
};

TEST(Registry, OneNameOneType) {
  ASSERT_FALSE(RegisterType(A::StreamType()));
  ASSERT_FALSE(RegisterType(A::StreamType()));  // the same pair again
  EXPECT_EQ(LookupName("test/reg.A"), &A::StreamType());
  // IntType is already registered as "int", so both checks would refuse this; the name check runs
  // first and decides the message.
  EXPECT_EQ(RegisterName("test/reg.A", IntType()).message(),
            "stream: registering duplicate types for \"test/reg.A\": reg.A != int");
  // This name is free, so the refusal comes from the type's existing entry.
  EXPECT_EQ(RegisterName("test/reg.B", A::StreamType()).message(),
            "stream: registering duplicate names for reg.A: \"test/reg.A\" != \"test/reg.B\"");
}

}  // namespace
}  // namespace quellor::stream
