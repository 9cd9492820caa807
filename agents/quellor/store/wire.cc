/*
 * Turns requests, errors, pages and log records into payload bytes and back, and wraps payloads in
 * frames for a stream socket. The encoders append fields to a string through the Put helpers, and
 * the decoders read them through a Reader in the same order, so the two halves of a pair must
 * change together. DecodeHeader has to come first for an incoming frame, as it gives the payload's
 * length and the kind that selects the decoder. The payload decoders give up at the first failed
 * read and also refuse bytes left over. Nothing is kept between calls.
 */
#include "agents/quellor/store/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "core/os/io.h"
#include "core/utf8.h"

namespace quellor::store_child {
namespace {

// Entry flags of a page.
constexpr std::uint8_t kPresent = 1;
constexpr std::uint8_t kHasName = 2;
constexpr std::uint8_t kHasValue = 4;

// Shifting makes the byte order independent of the host: 258 goes out as 02 01 00 00.
void PutU32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutText(std::string* out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out->append(text);
}

// Absent and empty stay distinct: an absent text is one 0 byte, an empty one is a 1 followed by
// four zero length bytes.
void PutOptionalText(std::string* out, const std::optional<std::string>& text) {
  out->push_back(text ? 1 : 0);
  if (text) PutText(out, *text);
}

// Reads a payload from the front; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}

  bool U8(std::uint8_t* v) {
    if (rest_.empty()) return false;
    *v = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return true;
  }
  bool U32(std::uint32_t* v) {
    if (rest_.size() < 4) return false;
    *v = 0;
    // The step through unsigned char keeps a byte such as 0xFF at 255 where plain char is signed.
    for (int i = 0; i < 4; ++i) *v |= std::uint32_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(4);
    return true;
  }
  bool Text(std::string* out, std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::uint32_t n = 0;
    // The claimed length is held against the bytes left before anything is copied, so a huge claim
    // costs no memory. On failure the length may already be consumed, so a caller must stop
    // reading.
    if (!U32(&n) || n > rest_.size() || n > max) return false;
    out->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool Flag(bool* v) {
    std::uint8_t b = 0;
    if (!U8(&b) || b > 1) return false;
    *v = b == 1;
    return true;
  }
  bool OptionalText(std::optional<std::string>* out) {
    bool present = false;
    if (!Flag(&present)) return false;
    if (!present) {
      out->reset();
      return true;
    }
    // emplace makes an empty string for Text to fill; if Text then fails, the optional stays set.
    return Text(&out->emplace());
  }
  std::size_t left() const { return rest_.size(); }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A new FrameKind must be listed here too, or DecodeHeader refuses its frames.
bool KnownKind(std::uint8_t k) {
  switch (static_cast<FrameKind>(k)) {
    case FrameKind::kRequest:
    case FrameKind::kReady:
    case FrameKind::kError:
    case FrameKind::kNoPage:
    case FrameKind::kPage:
    case FrameKind::kLogRecord:
      return true;
  }
  return false;
}

}  // namespace

Error MalformedAnswer() {
  return Error(ErrorCode::kInvalid, "parameter store: malformed answer from the client process");
}

std::string Frame(FrameKind kind, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  PutU32(&out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}

// A false may come after part of the frame went out, so the stream can then no longer be trusted
// to stand at a frame boundary.
bool SendFrame(int fd, FrameKind kind, std::string_view payload) {
  const std::string frame = Frame(kind, payload);
  std::string_view data = frame;
  while (!data.empty()) {
    // One send may take only part of the data, so the loop drops what was taken and sends the
    // rest.
    const ssize_t n = os::Send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<FrameHeader> DecodeHeader(std::string_view header) {
  Reader r(header);
  std::uint32_t n = 0;
  std::uint8_t k = 0;
  if (header.size() != kFrameHeaderBytes || !r.U32(&n) || !r.U8(&k)) return MalformedAnswer();
  if (n > kMaxFramePayload || !KnownKind(k)) return MalformedAnswer();
  return FrameHeader{.payload_length = n, .kind = static_cast<FrameKind>(k)};
}

std::string EncodeRequest(const config::GetParametersByPathRequest& request) {
  std::string out;
  PutText(&out, request.Path);
  out.push_back(request.WithDecryption ? 1 : 0);
  PutOptionalText(&out, request.NextToken);
  return out;
}

Result<config::GetParametersByPathRequest> DecodeRequest(std::string_view payload) {
  Reader r(payload);
  config::GetParametersByPathRequest request;
  if (!r.Text(&request.Path) || !r.Flag(&request.WithDecryption) || !r.OptionalText(&request.NextToken) ||
      !r.Done()) {
    return MalformedAnswer();
  }
  return request;
}

std::string EncodeError(const Error& err) {
  std::string out;
  out.push_back(static_cast<char>(err.code()));
  // A negative errnum would wrap to a value far above 4095, which DecodeError refuses.
  PutU32(&out, static_cast<std::uint32_t>(err.errnum()));
  PutText(&out, err.message());
  return out;
}

Result<CarriedError> DecodeError(std::string_view payload) {
  Reader r(payload);
  std::uint8_t code = 0;
  std::uint32_t errnum = 0;
  std::string message;
  if (!r.U8(&code) || !r.U32(&errnum) || !r.Text(&message) || !r.Done()) return MalformedAnswer();
  // The range check comes before the cast to ErrorCode and relies on kIo being the highest code;
  // one added above it needs this bound raised.
  if (code == static_cast<std::uint8_t>(ErrorCode::kOk) || code > static_cast<std::uint8_t>(ErrorCode::kIo) ||
      errnum > 4095) {
    return MalformedAnswer();
  }
  return CarriedError{Error(static_cast<ErrorCode>(code), std::move(message), static_cast<int>(errnum))};
}

std::string EncodePage(const config::ParametersPage& page) {
  std::string out;
  PutOptionalText(&out, page.NextToken);
  PutU32(&out, static_cast<std::uint32_t>(page.Parameters.size()));
  for (const std::optional<config::Parameter>& entry : page.Parameters) {
    if (!entry) {
      out.push_back(0);
      continue;
    }
    // An entry with a name but no value gets flags 1 | 2 = 3 and then only the name's text; one
    // with neither is the single byte 1, unlike the 0 of an absent entry.
    out.push_back(static_cast<char>(kPresent | (entry->Name ? kHasName : 0) | (entry->Value ? kHasValue : 0)));
    if (entry->Name) PutText(&out, *entry->Name);
    if (entry->Value) PutText(&out, *entry->Value);
  }
  return out;
}

Result<config::ParametersPage> DecodePage(std::string_view payload, const config::ParameterStoreLimits& limits,
                                         std::string_view path) {
  config::ParametersPage page;
  Reader r(payload);
  std::uint32_t count = 0;
  if (!r.OptionalText(&page.NextToken) || !r.U32(&count)) return MalformedAnswer();
  // This comes before the check against the bytes left, so an excessive count gives the parameter
  // limit's error even if the entries are missing. Both checks precede reserve, which would
  // otherwise allocate for whatever count was claimed.
  if (count > limits.max_parameters) return config::TooManyParameters(limits, path);
  if (count > r.left()) return MalformedAnswer();  // every entry takes at least its flags byte
  page.Parameters.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t flags = 0;
    if (!r.U8(&flags)) return MalformedAnswer();
    if (flags == 0) {
      page.Parameters.emplace_back();
      continue;
    }
    // Flags 2 (a name without an entry) and 9 (an unknown bit) both fail here.
    if ((flags & kPresent) == 0 || (flags & ~(kPresent | kHasName | kHasValue)) != 0) return MalformedAnswer();
    config::Parameter& p = page.Parameters.emplace_back(config::Parameter{}).value();
    if ((flags & kHasName) != 0 && !r.Text(&p.Name.emplace())) return MalformedAnswer();
    if ((flags & kHasValue) != 0 && !r.Text(&p.Value.emplace())) return MalformedAnswer();
  }
  if (!r.Done()) return MalformedAnswer();
  return page;
}

std::string EncodeLogRecord(log::LogLevel level, std::string_view message) {
  std::string out;
  out.push_back(static_cast<char>(level));
  // The cut bounds the message in bytes, which keeps it within the maximum that DecodeLogRecord
  // passes to Text.
  PutText(&out, message.substr(0, CutAtCharacter(message, kMaxLogMessage)));
  return out;
}

Result<LogRecord> DecodeLogRecord(std::string_view payload) {
  Reader r(payload);
  std::uint8_t l = 0;
  LogRecord record;
  if (!r.U8(&l) || !r.Text(&record.message, kMaxLogMessage) || !r.Done()) return MalformedAnswer();
  if (l < static_cast<std::uint8_t>(log::LogLevel::kFatal) || l > static_cast<std::uint8_t>(log::LogLevel::kDebug)) {
    return MalformedAnswer();
  }
  record.level = static_cast<log::LogLevel>(l);
  return record;
}

}  // namespace quellor::store_child
