// Type descriptors on the stream: writing one in record form, reading one
// back, and the descriptors a decoder has received.
//
// A descriptor is a TypeDescriptor record with exactly one kind field
// present (ArrayDescriptor, ListDescriptor, RecordDescriptor, MapDescriptor
// or SelfEncodedDescriptor, each holding a CommonPart with the type's name
// and id); WireType holds its content.
//
//   MessageBuffer out;
//   out.PutInt(-id);
//   WriteTypeDescriptor(&out, wire);
//
//   ReceivedTypes received;
//   TypeId id;
//   if (!received.ReadTypeSequence(&in, SequenceMode::kTopLevel, &id)) ...
#ifndef QUELLOR_STREAM_DESCRIPTOR_H_
#define QUELLOR_STREAM_DESCRIPTOR_H_

#include <cstddef>
#include <string>
#include <unordered_map>

#include "stream/framing.h"
#include "stream/wire.h"

namespace quellor::stream {

// What one stream may teach its decoder: at most this many types, and this
// many bytes of their descriptions (DescriptionBytes). A real peer describes
// a handful of request records of a few hundred bytes; these bounds keep a
// peer that sends descriptors without end from growing the decoder without
// bound.
inline constexpr std::size_t kMaxReceivedTypes = 1024;
inline constexpr std::size_t kMaxReceivedBytes = std::size_t{1} << 20;

// What a received descriptor costs the decoder that keeps it: its names'
// bytes and the room its type and each field take.
std::size_t DescriptionBytes(const WireType& w);

// Appends the record form of a type descriptor.
void WriteTypeDescriptor(MessageBuffer* buf, const WireType& w);

// The room a descriptor being read may take, and whether it asked for more.
struct DescriptionRoom {
  std::size_t bytes;
  bool exceeded = false;
};
// Reads a type descriptor in record form from the current message. When
// several kind fields are present, the first counts. A descriptor whose
// DescriptionBytes would pass room->bytes fails as soon as that shows, and
// sets room->exceeded.
bool ReadTypeDescriptor(MessageReader* in, WireType* w, DescriptionRoom* room);

// Where a type sequence stands: at the top of a message, where nothing may
// follow a descriptor in its message, or inside an interface value, where a
// descriptor may be followed by the count of the piece after it.
enum class SequenceMode { kTopLevel, kInterface };

// The descriptors received on one stream, by id. They only grow, up to the
// bounds above: a failed operation removes none, and past a bound further
// descriptors are refused while those already received stay in use.
class ReceivedTypes {
 public:
  // Reads descriptor messages (or pieces) and files them, up to the id of
  // the value that follows, which it yields. A descriptor past the bounds
  // fails the sequence and is not filed.
  bool ReadTypeSequence(MessageReader* in, SequenceMode mode, TypeId* id);

  // The descriptor received for id, or null.
  const WireType* Received(TypeId id) const;
  // The description of id: a fixed one (16..24) or one received; null when
  // there is neither.
  const WireType* Find(TypeId id) const;
  // How messages name a remote type: the process-wide table's description,
  // else the name in the received descriptor, else "unknown type".
  std::string RemoteName(TypeId id) const;
  // How many descriptors were filed; they are never replaced or dropped.
  std::size_t size() const { return received_.size(); }
  // How many descriptors were refused for passing a bound.
  std::size_t refused() const { return refused_; }

 private:
  std::unordered_map<TypeId, WireType> received_;
  std::size_t bytes_ = 0;    // their DescriptionBytes together
  std::size_t refused_ = 0;  // descriptors past a bound
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_DESCRIPTOR_H_
