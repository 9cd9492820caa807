// StreamDecoder: the reading side of the value stream.
//
// Decode reads the next value from the input into a local slot, taking in
// the type descriptors that come before it. The work is layered as the
// format is: MessageReader (framing.h) reads whole messages through a
// read-ahead buffer, ReceivedTypes (descriptor.h) takes in descriptors,
// PlanCache (plan.h) compiles how a remote type is read into a local one, and
// ValueReader (value_reader.h) carries the plans out.
//
//   StreamDecoder dec(&source);
//   types::Quellor slot;
//   Error err = dec.Decode(&slot);
//
// Errors: kEndOfInput when the input ended cleanly between two messages
// ("EOF"); kInvalid for malformed input, a message cut short by the end of
// input included; a failed read of the source gives its own error.
#ifndef QUELLOR_STREAM_DECODER_H_
#define QUELLOR_STREAM_DECODER_H_

#include <mutex>

#include "core/error.h"
#include "stream/descriptor.h"
#include "stream/framing.h"
#include "stream/io.h"
#include "stream/plan.h"
#include "stream/type.h"
#include "stream/value_reader.h"
#include "stream/wire.h"

namespace quellor::stream {

class StreamDecoder {
 public:
  // source is not owned and must outlive the decoder.
  explicit StreamDecoder(Source* source);
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Reads the next value into slot, a value of type t. On failure the slot
  // is left as it was, and the next Decode starts at the next message.
  Error Decode(const Type& t, void* slot);
  template <typename T>
  Error Decode(T* slot) {
    return Decode(TypeOf<T>(), slot);
  }

  // True once the input has ended (or failed) and everything read from it has
  // been used: every further Decode fails at once.
  bool InputEnded() const { return in_.InputEnded(); }

  // The descriptor received for id, or null.
  const WireType* Received(TypeId id) const { return received_.Received(id); }
  // How many type descriptors were refused for passing the bounds of
  // descriptor.h (each failed the Decode it came in).
  std::size_t RefusedTypes() const { return received_.refused(); }

 private:
  std::mutex mu_;
  MessageReader in_;
  ReceivedTypes received_;
  PlanCache plans_;
  ValueReader values_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_DECODER_H_
