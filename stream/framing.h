// Messages of the value stream: an unsigned count, then exactly that many
// payload bytes.
//
// MessageBuffer assembles one outgoing message behind 9 reserved bytes, in
// which the count is placed when it is finished, so that count and payload go
// out in one write. MessageReader reads incoming messages through a 4096-byte
// read-ahead buffer, a whole message at a time, and serves the bytes of the
// current one to the layers above.
//
//   MessageBuffer out;
//   out.PutInt(-65);
//   Error err = out.finishMessage(&sink);
//
//   MessageReader in(&source);
//   in.StartOperation();
//   std::int64_t id;
//   if (!in.nextMessage() || !in.readMessageInt(&id)) return in.TakeError();
#ifndef QUELLOR_STREAM_FRAMING_H_
#define QUELLOR_STREAM_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "stream/coding.h"
#include "stream/errors.h"
#include "stream/io.h"

namespace quellor::stream {

// Message payloads, and the texts and byte strings inside them, stay below
// this many bytes.
inline constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 33;

class MessageBuffer {
 public:
  static constexpr std::size_t kReserved = kMaxUintLength;
  MessageBuffer() : buf_(kReserved, '\0') {}

  void PutUint(std::uint64_t v);
  void PutInt(std::int64_t v);
  void PutFloat(double v);
  void PutLengthPrefixed(std::string_view bytes);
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

// A length read from a message: the unsigned value taken as signed, and
// whether it is usable (not negative, and no more than the bytes left, which
// also keeps it below kMaxMessage).
struct Length {
  std::int64_t value = 0;
  bool usable = false;
};

// The reading side. Its operations return false on failure and keep the
// error of the operation in progress, the first failure winning; the layers
// above fail through it as well, so that one operation has one error.
class MessageReader {
 public:
  // source is not owned and must outlive the reader.
  explicit MessageReader(Source* source) : source_(source) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Starts an operation: what is left of the current message is dropped, the
  // last operation's error cleared.
  void StartOperation() {
    rest_ = {};
    err_ = Error();
  }
  // The operation's error, handed over; the reader keeps none.
  Error TakeError() {
    Error err = std::move(err_);
    err_ = Error();
    return err;
  }
  // Sets the operation's error unless it has one; returns false.
  bool Fail(Error err);
  // Malformed input: kInvalid, with the stream's prefix.
  bool FailPrefixed(std::string_view text) { return Fail(StreamError(text)); }

  // Reads the next message from the input into the current message. At the
  // end of input before its first byte the error is "EOF" (kEndOfInput); a
  // count of kMaxMessage or more is refused before any payload is read. The
  // buffer grows only as the payload's bytes arrive, geometrically, so a
  // message costs time linear in its size and a count that claims more than
  // the input holds costs memory for what came, not for what it claims.
  bool nextMessage();
  // True once the input has ended (or failed) and everything read from it
  // has been used.
  bool InputEnded() const { return input_done_ && ahead_pos_ == ahead_len_ && rest_.empty(); }

  // Inside the current message.
  bool readUint(std::uint64_t* v) { return Read(GetUint, v, &MessageReader::FailUint); }
  bool readInt(std::int64_t* v) { return Read(GetInt, v, &MessageReader::FailUint); }
  bool ReadFloat(double* v) { return Read(GetFloat, v, &MessageReader::FailUint); }
  // A signed integer read by the rules of a message count: used for the type
  // id that begins a message and for counts in front of nested pieces.
  bool readMessageInt(std::int64_t* v) { return Read(GetInt, v, &MessageReader::FailMessageInt); }
  bool readLength(Length* n);
  // A length and that many bytes, of a text or byte string whose local type
  // text is type_text ("string"); an unusable length fails with the
  // "bad ... slice length" text.
  bool ReadSlice(std::string_view type_text, std::string_view* bytes);
  // A length and that many bytes; an unusable length fails with
  // unusable_text (prefixed).
  bool ReadCounted(std::string_view unusable_text, std::string_view* bytes);
  // Before an element of a list, an array or a descriptor's field list, left
  // of count elements still to come: as each takes at least one byte, more
  // of them than bytes left fail at once.
  bool CheckElementsLeft(std::uint64_t left, std::uint64_t count) {
    if (left <= remaining()) return true;
    FailElements(count);
    return false;
  }
  std::size_t remaining() const { return rest_.size(); }
  // n is no more than remaining().
  void skip(std::size_t n) { rest_.remove_prefix(n); }
  std::string_view Take(std::size_t n) {
    std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
  }

 private:
  // Reads with get from the rest of the message; when it cannot, fail says
  // why.
  template <typename T>
  bool Read(bool (*get)(std::string_view*, T*), T* v, void (MessageReader::*fail)()) {
    if (get(&rest_, v)) return true;
    (this->*fail)();
    return false;
  }
  // Say why an integer could not be read, or why elements do not fit.
  void FailUint();
  void FailMessageInt();
  void FailElements(std::uint64_t count);
  // The input ended, or a read failed: the failed read's error, else code
  // and text.
  bool Ended(ErrorCode code, const char* text);
  bool Refill();
  bool ReadByte(std::uint8_t* b);
  bool ReadMessage();
  bool ReadPayload(std::uint64_t count);
  char* Grow(std::size_t n, std::uint64_t count);

  Source* source_;
  // Read-ahead.
  std::uint8_t ahead_[4096];
  std::size_t ahead_pos_ = 0;
  std::size_t ahead_len_ = 0;
  bool input_done_ = false;
  Error input_err_;
  // The current message (msg_size_ bytes of msg_cap_, the rest not yet
  // written) and what is left of it to read.
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> msg_;
  std::size_t msg_size_ = 0;
  std::size_t msg_cap_ = 0;
  std::string_view rest_;
  Error err_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_FRAMING_H_
