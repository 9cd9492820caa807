// The process-wide name registry of the value stream.
//
// Interface values carry the name of their concrete type; both sides look the
// name up here. The registry holds from the start one name for each scalar
// kind and for a list of each ("int", "[]string", "[]uint8" for the byte
// string, ...); a program adds its own records under qualified names, the
// import path of the declaring package, a point and the record's name.
// A name maps to exactly one type and a type to exactly one name. Safe for
// concurrent use.
#ifndef QUELLOR_STREAM_REGISTRY_H_
#define QUELLOR_STREAM_REGISTRY_H_

#include <string>
#include <string_view>

#include "core/error.h"
#include "stream/type.h"

namespace quellor::stream {

// Enters t under name. Registering the same pair again is accepted; a name
// already taken by another type, or a type already registered under another
// name, is refused with an error.
Error RegisterName(std::string_view name, const Type& t);
// Enters a record (or any type with a package) under its qualified name.
Error RegisterType(const Type& t);
// The type registered under name, or null.
const Type* LookupName(std::string_view name);
// The name under which t is registered, or null. The text stays valid for
// the life of the process.
const std::string* RegisteredName(const Type& t);

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_REGISTRY_H_
