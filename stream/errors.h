// The value stream's own error texts carry one fixed prefix.
#ifndef QUELLOR_STREAM_ERRORS_H_
#define QUELLOR_STREAM_ERRORS_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::stream {

inline constexpr std::string_view kErrorPrefix = "stream: ";

// Malformed input, or a value or type the stream cannot take: kInvalid, the
// text behind the prefix.
inline Error StreamError(std::string_view text) {
  std::string message(kErrorPrefix);
  message.append(text);
  return Error(ErrorCode::kInvalid, std::move(message));
}

// A number that does not fit its narrower local storage (no prefix); name is
// the field's name, or the local type text of a value that is no field.
inline Error OutOfRangeError(std::string_view name) {
  std::string message = "value for \"";
  message.append(name);
  message.append("\" out of range");
  return Error(ErrorCode::kInvalid, std::move(message));
}

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_ERRORS_H_
