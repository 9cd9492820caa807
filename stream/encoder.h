// StreamEncoder: the writing side of the value stream.
//
// Each Encode writes one value as one message, preceded the first time its
// type is used on this stream by the type's descriptor messages. Messages go
// to the sink as soon as they are finished, each in a single write.
//
//   StreamEncoder enc(&sink);
//   Error err = enc.Encode(response);           // a plain record value
//   Error err = enc.EncodeInterface(request);   // a request-interface value (peer side)
#ifndef QUELLOR_STREAM_ENCODER_H_
#define QUELLOR_STREAM_ENCODER_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "stream/framing.h"
#include "stream/io.h"
#include "stream/type.h"
#include "stream/wire.h"

namespace quellor::stream {

class StreamEncoder {
 public:
  // sink is not owned and must outlive the encoder.
  explicit StreamEncoder(Sink* sink) : sink_(sink) {}
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Writes one value of type t (record form for a record, singleton form
  // otherwise), preceded by the descriptors its type still needs.
  Error Encode(const Type& t, const void* value);
  template <typename T>
  Error Encode(const T& value) {
    return Encode(TypeOf<T>(), &value);
  }

  // Writes an interface value at the top level: the registered name of the
  // concrete type, its descriptors, its id, and the value with its byte
  // count. An absent value is the name length 0.
  Error EncodeInterface(const Interface& value);

 private:
  void describe(const Type& t);
  void sendDescriptor(const Type& t);
  void EncodeTop(MessageBuffer* buf, const Type& t, const void* value);
  void EncodeValue(MessageBuffer* buf, const Type& t, const void* value);
  void EncodeRecord(MessageBuffer* buf, const Type& t, const void* value);
  void SetError(Error err) {
    if (!err_) err_ = std::move(err);
  }

  std::mutex mu_;
  Sink* sink_;
  MessageBuffer msg_;
  MessageBuffer value_;  // the concrete value of an interface value
  Error err_;
  std::unordered_map<const Type*, TypeId> sent_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_ENCODER_H_
