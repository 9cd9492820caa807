// The messages between the serving process and the store child (see
// store.h), and their checked decoding.
//
// A frame is a 4-byte little-endian payload length, one kind byte and the
// payload. Texts are a 4-byte little-endian length and the bytes. The
// serving process sends requests; the store child answers each with an
// error, no page or a page, may send log records (a level and a message)
// before an answer, and says once that its client is ready (or why not).
// The serving process decodes every frame strictly: lengths within the
// frame and its bounds, known kinds, levels and flags, nothing left over.
#ifndef QUELLOR_AGENTS_QUELLOR_STORE_WIRE_H_
#define QUELLOR_AGENTS_QUELLOR_STORE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/parameter_store.h"
#include "core/error.h"
#include "log/log.h"

namespace quellor::store_child {

enum class FrameKind : std::uint8_t {
  kRequest = 'Q',    // serving process -> store child: one GetParametersByPath request
  kReady = 'R',      // the client is made
  kError = 'E',      // the client could not be made, or a call failed
  kNoPage = 'N',     // the call gave no page
  kPage = 'P',       // the call gave a page
  kLogRecord = 'L',  // a log record of the store child
};

inline constexpr std::size_t kFrameHeaderBytes = 5;
// The largest payload taken: above any page the client accepts (its answers
// are at most 8 MiB of JSON, and a page never encodes larger than its JSON).
inline constexpr std::size_t kMaxFramePayload = 32 << 20;
// The longest log message taken from the store process.
inline constexpr std::size_t kMaxLogMessage = 64 << 10;

// Sends a whole frame on a stream socket. False when it cannot; a peer that
// has gone is such a failure, not SIGPIPE.
bool SendFrame(int fd, FrameKind kind, std::string_view payload);

// A whole frame: header and payload.
std::string Frame(FrameKind kind, std::string_view payload);
// What a frame header says: the length of the payload that follows, and its
// kind.
struct FrameHeader {
  std::size_t payload_length = 0;
  FrameKind kind{};
};
// A frame header (kFrameHeaderBytes bytes). Refuses unknown kinds and
// payloads above kMaxFramePayload.
Result<FrameHeader> DecodeHeader(std::string_view header);

std::string EncodeRequest(const config::GetParametersByPathRequest& request);
Result<config::GetParametersByPathRequest> DecodeRequest(std::string_view payload);

// A failure with its code, errno and message (which may be empty); a
// success cannot be sent.
std::string EncodeError(const Error& err);
// The failure a kError frame carries (never a success).
struct CarriedError {
  Error error;
};
Result<CarriedError> DecodeError(std::string_view payload);

std::string EncodePage(const config::ParametersPage& page);
// A page with more entries than limits.max_parameters gives the read's own
// error for that bound (config::TooManyParameters for path), so that such a
// page is refused before it is built.
Result<config::ParametersPage> DecodePage(std::string_view payload, const config::ParameterStoreLimits& limits,
                                         std::string_view path);

// A log record: its level and its message as the log's record sink takes
// them (log.h). A longer message is cut to kMaxLogMessage bytes, at the start
// of a UTF-8 character that the cut would split.
std::string EncodeLogRecord(log::LogLevel level, std::string_view message);
struct LogRecord {
  log::LogLevel level{};
  std::string message;
};
// Takes the levels FATAL to DEBUG and messages up to kMaxLogMessage bytes.
Result<LogRecord> DecodeLogRecord(std::string_view payload);

// The error that every malformed frame gives.
Error MalformedAnswer();

}  // namespace quellor::store_child

#endif  // QUELLOR_AGENTS_QUELLOR_STORE_WIRE_H_
