/*
 * Builds the stream's kInvalid errors: StreamError puts the common prefix before its text, while
 * OutOfRangeError quotes the name and adds no prefix.
 */
#include "stream/errors.h"

#include <string>

namespace quellor::stream {

Error StreamError(std::string_view text) {
  std::string message(kErrorPrefix);
  message.append(text);
  return Error(ErrorCode::kInvalid, std::move(message));
}

Error OutOfRangeError(std::string_view name) {
  std::string message = "value for \"";
  message.append(name);
  message.append("\" out of range");
  return Error(ErrorCode::kInvalid, std::move(message));
}

}  // namespace quellor::stream
