// Type descriptors on the stream, written in record form.
//
// A descriptor is a TypeDescriptor record with exactly one kind field
// present (ArrayDescriptor, ListDescriptor, RecordDescriptor, MapDescriptor
// or SelfEncodedDescriptor, each holding a CommonPart with the type's name
// and id); WireType holds its content.
//
//   MessageBuffer out;
//   out.PutInt(-id);
//   WriteTypeDescriptor(&out, wire);
#ifndef QUELLOR_STREAM_DESCRIPTOR_H_
#define QUELLOR_STREAM_DESCRIPTOR_H_

#include "stream/framing.h"
#include "stream/wire.h"

namespace quellor::stream {

// Appends the record form of a type descriptor.
void WriteTypeDescriptor(MessageBuffer* buf, const WireType& w);

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_DESCRIPTOR_H_
