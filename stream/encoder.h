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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "stream/io.h"
#include "stream/type.h"
#include "stream/wire.h"

namespace quellor::stream {

// The largest message payload is kMaxMessage - 1 bytes.
inline constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 33;

// A message being assembled. It always begins with 9 reserved bytes in which
// the count is placed when the message is finished.
class MessageBuffer {
 public:
  static constexpr std::size_t kReserved = 9;
  MessageBuffer() : buf_(kReserved) {}

  void writeUint(std::uint64_t x);
  void writeInt(std::int64_t i);
  void writeBytes(std::string_view b);
  void writeText(std::string_view s) {
    writeUint(s.size());
    writeBytes(s);
  }
  void writeFloat(double f);

  // Payload bytes gathered so far.
  std::size_t payload_size() const { return buf_.size() - kReserved; }
  std::string_view payload() const {
    return {reinterpret_cast<const char*>(buf_.data()) + kReserved, payload_size()};
  }
  // Back to the reserved bytes only; the storage is kept for reuse.
  void Reset() { buf_.resize(kReserved); }

  // Frames the payload (count in front) and writes it to sink in one call, or
  // appends it to another buffer. Empties this buffer either way.
  Error finishMessage(Sink* sink);
  Error finishMessage(MessageBuffer* into);

 private:
  // The framed message: count and payload, contiguous; empty when too big.
  std::string_view Frame();
  std::vector<std::uint8_t> buf_;
};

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

// Appends the record form of a type descriptor.
void WriteTypeDescriptor(MessageBuffer* buf, const WireType& w);

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_ENCODER_H_
