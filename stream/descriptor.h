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

#include <string>
#include <unordered_map>

#include "stream/framing.h"
#include "stream/wire.h"

namespace quellor::stream {

// Appends the record form of a type descriptor.
void WriteTypeDescriptor(MessageBuffer* buf, const WireType& w);
// Reads a type descriptor in record form from the current message. When
// several kind fields are present, the first counts.
bool ReadTypeDescriptor(MessageReader* in, WireType* w);

// Where a type sequence stands: at the top of a message, where nothing may
// follow a descriptor in its message, or inside an interface value, where a
// descriptor may be followed by the count of the piece after it.
enum class SequenceMode { kTopLevel, kInterface };

// The descriptors received on one stream, by id. They only grow: a failed
// operation removes none.
class ReceivedTypes {
 public:
  // Reads descriptor messages (or pieces) and files them, up to the id of
  // the value that follows, which it yields.
  bool ReadTypeSequence(MessageReader* in, SequenceMode mode, TypeId* id);

  // The descriptor received for id, or null.
  const WireType* Received(TypeId id) const;
  // The description of id: a fixed one (16..24) or one received; null when
  // there is neither.
  const WireType* Find(TypeId id) const;
  // How messages name a remote type: the process-wide table's description,
  // else the name in the received descriptor, else "unknown type".
  std::string RemoteName(TypeId id) const;

 private:
  std::unordered_map<TypeId, WireType> received_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_DESCRIPTOR_H_
