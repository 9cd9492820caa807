#include "stream/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quellor::stream {
namespace {

// Message buffers grown beyond this are released after their message.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

}  // namespace

// ---- Writing -----------------------------------------------------------------

void MessageBuffer::PutUint(std::uint64_t v) { stream::PutUint(&buf_, v); }
void MessageBuffer::PutInt(std::int64_t v) { stream::PutInt(&buf_, v); }
void MessageBuffer::PutFloat(double v) { stream::PutFloat(&buf_, v); }
void MessageBuffer::PutLengthPrefixed(std::string_view bytes) { stream::PutLengthPrefixed(&buf_, bytes); }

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

// ---- Reading -----------------------------------------------------------------

bool MessageReader::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return false;
}

// Says why GetUint failed at the front of the rest of the message.
void MessageReader::FailUint() {
  if (rest_.empty()) {
    Fail(Error(ErrorCode::kInvalid, "EOF"));  // the message is shorter than its contents
    return;
  }
  int k = UintTailLength(static_cast<std::uint8_t>(rest_.front()));
  if (k > kMaxUintTail) {
    FailPrefixed("encoded unsigned integer out of range");
    return;
  }
  FailPrefixed(fmt::format("invalid uint data length {}: exceeds input size {}", k, rest_.size() - 1));
}

void MessageReader::FailMessageInt() {
  if (rest_.empty()) {
    Fail(Error(ErrorCode::kInvalid, "EOF"));
  } else if (UintTailLength(static_cast<std::uint8_t>(rest_.front())) > kMaxUintTail) {
    FailPrefixed("encoded unsigned integer out of range");
  } else {
    Fail(Error(ErrorCode::kInvalid, "unexpected EOF"));
  }
}

void MessageReader::FailElements(std::uint64_t count) {
  FailPrefixed(fmt::format("decoding array or slice: length exceeds input size ({} elements)", count));
}

bool MessageReader::readLength(Length* n) {
  std::uint64_t u;
  if (!readUint(&u)) return false;
  n->value = static_cast<std::int64_t>(u);
  n->usable = u < kMaxMessage && u <= remaining();
  return true;
}

bool MessageReader::ReadSlice(std::string_view type_text, std::string_view* bytes) {
  Length n;
  if (!readLength(&n)) return false;
  if (!n.usable) return FailPrefixed(fmt::format("bad {} slice length: {}", type_text, n.value));
  *bytes = Take(static_cast<std::size_t>(n.value));
  return true;
}

bool MessageReader::ReadCounted(std::string_view unusable_text, std::string_view* bytes) {
  Length n;
  if (!readLength(&n)) return false;
  if (!n.usable) return FailPrefixed(unusable_text);
  *bytes = Take(static_cast<std::size_t>(n.value));
  return true;
}

// Only the clean end, before the first byte of a message, is kEndOfInput: a
// message that the end of input cuts short is malformed input.
bool MessageReader::Ended(ErrorCode code, const char* text) {
  return input_err_ ? Fail(input_err_) : Fail(Error(code, text));
}

bool MessageReader::Refill() {
  if (input_done_) return false;
  Result<std::size_t> n = source_->Read(ahead_, sizeof ahead_);
  if (!n.ok() || *n == 0) {
    if (!n.ok()) input_err_ = n.error();
    input_done_ = true;
    return false;
  }
  ahead_pos_ = 0;
  ahead_len_ = *n;
  return true;
}

bool MessageReader::ReadByte(std::uint8_t* b) {
  if (ahead_pos_ == ahead_len_ && !Refill()) return false;
  *b = ahead_[ahead_pos_++];
  return true;
}

bool MessageReader::nextMessage() {
  if (ReadMessage()) return true;
  msg_size_ = 0;  // nothing of a message that failed stays readable
  rest_ = {};
  return false;
}

bool MessageReader::ReadMessage() {
  if (msg_cap_ > kKeepCapacity) {
    msg_.reset();
    msg_cap_ = 0;
  }
  msg_size_ = 0;
  rest_ = {};
  // The count, gathered byte by byte, then decoded as any unsigned integer.
  char count_bytes[kMaxUintLength];
  std::uint8_t b;
  if (!ReadByte(&b)) return Ended(ErrorCode::kEndOfInput, "EOF");
  count_bytes[0] = static_cast<char>(b);
  int k = UintTailLength(b);
  if (k > kMaxUintTail) return FailPrefixed("encoded unsigned integer out of range");
  for (int i = 1; i <= k; ++i) {
    if (!ReadByte(&b)) return Ended(ErrorCode::kInvalid, "unexpected EOF");
    count_bytes[i] = static_cast<char>(b);
  }
  std::string_view count_view(count_bytes, 1 + static_cast<std::size_t>(k));
  std::uint64_t count = 0;
  GetUint(&count_view, &count);  // complete: cannot fail
  if (count >= kMaxMessage) return Fail(Error(ErrorCode::kInvalid, "invalid message length"));
  if (!ReadPayload(count)) return false;
  rest_ = std::string_view(msg_.get(), msg_size_);
  return true;
}

// Never reserves the claimed size: the buffer grows as the bytes arrive, so
// a count that claims more than the input holds costs only what came.
bool MessageReader::ReadPayload(std::uint64_t count) {
  while (msg_size_ < count) {
    std::uint64_t need = count - msg_size_;
    if (ahead_pos_ < ahead_len_) {
      std::size_t k = std::min<std::uint64_t>(ahead_len_ - ahead_pos_, need);
      std::memcpy(Grow(k, count), ahead_ + ahead_pos_, k);
      msg_size_ += k;
      ahead_pos_ += k;
      continue;
    }
    if (input_done_) return Ended(ErrorCode::kInvalid, "unexpected EOF");
    if (need < sizeof ahead_) {  // a short rest: through the read-ahead buffer
      if (!Refill()) return Ended(ErrorCode::kInvalid, "unexpected EOF");
      continue;
    }
    // A long stretch: read straight into the message's free room.
    char* at = Grow(sizeof ahead_, count);
    std::size_t room = std::min<std::uint64_t>(need, msg_cap_ - msg_size_);
    Result<std::size_t> n = source_->Read(reinterpret_cast<std::uint8_t*>(at), room);
    if (!n.ok() || *n == 0) {
      if (!n.ok()) input_err_ = n.error();
      input_done_ = true;
      return Ended(ErrorCode::kInvalid, "unexpected EOF");
    }
    msg_size_ += *n;
  }
  return true;
}

// The one place where the message buffer grows: room for at least n more
// bytes at its end, returned to be written (n <= count - msg_size_). The
// capacity at least doubles when it grows, never beyond the message's count,
// and the new room is not filled: whatever is copied or read into it is the
// only write it gets. A large buffer is grown by remapping its pages rather
// than copying them, so a message does not cost twice its size at the end.
char* MessageReader::Grow(std::size_t n, std::uint64_t count) {
  if (msg_cap_ - msg_size_ < n) {
    std::uint64_t cap = std::max<std::uint64_t>({msg_size_ + n, std::uint64_t{2} * msg_cap_, sizeof ahead_});
    cap = std::min(cap, count);
    void* p = std::realloc(msg_.get(), cap);
    if (p == nullptr) throw std::bad_alloc();  // as any other allocation
    (void)msg_.release();
    msg_.reset(static_cast<char*>(p));
    msg_cap_ = cap;
  }
  return msg_.get() + msg_size_;
}

void MessageReader::Free::operator()(char* p) const { std::free(p); }

}  // namespace quellor::stream
