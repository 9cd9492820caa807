// The value stream's own error texts carry one fixed prefix.
#ifndef QUELLOR_STREAM_ERRORS_H_
#define QUELLOR_STREAM_ERRORS_H_

#include <string_view>

#include "core/error.h"

namespace quellor::stream {

inline constexpr std::string_view kErrorPrefix = "stream: ";

// Malformed input, or a value or type the stream cannot take: kInvalid, the
// text behind the prefix.
Error StreamError(std::string_view text);

// A number that does not fit its narrower local storage (no prefix); name is
// the field's name, or the local type text of a value that is no field.
Error OutOfRangeError(std::string_view name);

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_ERRORS_H_
