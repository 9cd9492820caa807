#include "stream/framing.h"

#include <cstring>

#include "stream/errors.h"

namespace quellor::stream {

std::string_view MessageBuffer::Frame() {
  std::uint64_t len = payload_size();
  if (len >= kMaxMessage) return {};
  char count[kMaxUintLength];
  std::size_t n = EncodeUint(count, len);
  std::memcpy(buf_.data() + kReserved - n, count, n);
  return std::string_view(buf_).substr(kReserved - n);
}

Error MessageBuffer::finishMessage(Sink* sink) {
  std::string_view framed = Frame();
  Error err = framed.empty() ? StreamError("encoder: message too big")
                             : sink->Write(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size());
  Reset();
  return err;
}

Error MessageBuffer::finishMessage(MessageBuffer* into) {
  std::string_view framed = Frame();
  Error err;
  if (framed.empty()) {
    err = StreamError("encoder: message too big");
  } else {
    into->writeBytes(framed);
  }
  Reset();
  return err;
}

}  // namespace quellor::stream
