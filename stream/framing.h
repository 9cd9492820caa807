// Messages of the value stream: an unsigned count, then exactly that many
// payload bytes.
//
// MessageBuffer assembles one outgoing message behind 9 reserved bytes, in
// which the count is placed when it is finished, so that count and payload go
// out in one write.
//
//   MessageBuffer out;
//   out.PutInt(-65);
//   Error err = out.finishMessage(&sink);
#ifndef QUELLOR_STREAM_FRAMING_H_
#define QUELLOR_STREAM_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "stream/coding.h"
#include "stream/io.h"

namespace quellor::stream {

// Message payloads, and the texts and byte strings inside them, stay below
// this many bytes.
inline constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 33;

class MessageBuffer {
 public:
  static constexpr std::size_t kReserved = kMaxUintLength;
  MessageBuffer() : buf_(kReserved, '\0') {}

  void PutUint(std::uint64_t v) { stream::PutUint(&buf_, v); }
  void PutInt(std::int64_t v) { stream::PutInt(&buf_, v); }
  void PutFloat(double v) { stream::PutFloat(&buf_, v); }
  void PutLengthPrefixed(std::string_view bytes) { stream::PutLengthPrefixed(&buf_, bytes); }
  // Raw bytes, no length.
  void writeBytes(std::string_view bytes) { buf_.append(bytes); }

  // Payload bytes gathered so far.
  std::size_t payload_size() const { return buf_.size() - kReserved; }
  std::string_view payload() const { return std::string_view(buf_).substr(kReserved); }
  // Back to the reserved bytes only; the storage is kept for reuse.
  void Reset() { buf_.resize(kReserved); }

  // Frames the payload (count in front) and writes it to sink in one call, or
  // appends it to another buffer. Empties this buffer either way. A payload
  // of kMaxMessage bytes or more is not written.
  Error finishMessage(Sink* sink);
  Error finishMessage(MessageBuffer* into);

 private:
  // The framed message: count and payload, contiguous; empty when too big.
  std::string_view Frame();
  std::string buf_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_FRAMING_H_
