// Type ids, type descriptors and the process-wide type table of the value
// stream.
//
// Every type on the stream has a signed 32-bit id: 1 to 8 the built-in kinds,
// 16 to 24 the descriptor records themselves, 65 upwards handed out by this
// process to its own records and lists the first time one is described. A
// WireType is the content of one type descriptor, as sent or received.
#ifndef QUELLOR_STREAM_WIRE_H_
#define QUELLOR_STREAM_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/type.h"

namespace quellor::stream {

using TypeId = std::int32_t;

inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
inline constexpr TypeId kTypeDescriptorId = 16;
inline constexpr TypeId kArrayDescriptorId = 17;
inline constexpr TypeId kCommonPartId = 18;
inline constexpr TypeId kListDescriptorId = 19;
inline constexpr TypeId kRecordDescriptorId = 20;
inline constexpr TypeId kFieldEntryId = 21;
inline constexpr TypeId kFieldListId = 22;
inline constexpr TypeId kMapDescriptorId = 23;
inline constexpr TypeId kSelfEncodedDescriptorId = 24;
// The highest id that belongs to the format; ids handed out start above it.
inline constexpr TypeId kLastReservedId = 64;

struct WireField {
  std::string name;
  TypeId id = 0;
};

// The content of a type descriptor. kind names the descriptor's field that is
// present (the numbers are the field numbers of the descriptor record).
struct WireType {
  enum class Kind : std::int8_t {
    kNone = -1,  // no kind field present
    kArray = 0,
    kList = 1,
    kRecord = 2,
    kMap = 3,
    kSelfEncoded = 4,
    kByteMarshalled = 5,
    kTextMarshalled = 6,
  };
  Kind kind = Kind::kNone;
  std::string name;  // CommonPart
  TypeId id = 0;     // CommonPart
  TypeId elem = 0;   // arrays, lists, maps (the value type)
  TypeId key = 0;    // maps
  std::int64_t len = 0;            // arrays
  std::vector<WireField> fields;   // records
};

// The wire id of a built-in kind (bool .. interface); 0 for other kinds.
// References count as the type they refer to.
TypeId BuiltinId(const Type& t);

// The built-in description of a fixed id 16..24 (the descriptor records and
// the list of field entries), or null.
const WireType* FixedWireType(TypeId id);

// Process-wide type table: the id of a local type, handing one out (and
// building its description, components first as the id rules say) the first
// time the type is described. Built-in kinds keep their fixed ids.
TypeId TableId(const Type& t);
// The table's description of a type that has an id of its own (a record or a
// list); null for built-in kinds.
const WireType* TableWireType(const Type& t);
// The text that names an id the table knows: the fixed names for 1..15,
// "Name = struct { Field type; ... }" for records, "[]" and the element's
// text for lists. Returns false when the table has no entry for id.
bool TableDescription(TypeId id, std::string* out);
// How many ids the table has handed out; it only grows.
std::size_t TableSize();

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_WIRE_H_
