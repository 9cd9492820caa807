/*
 * Builds the shared kinds of failure, putting what was being done in front of the cause and
 * keeping errno alongside the text.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace quellor {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error(errnum == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::move(msg), errnum);
}

Error WithContext(const Error& err, std::string_view context) {
  // Must come first: the Error constructor turns kOk into kUnknown, so rebuilding a success would
  // make it a failure.
  if (!err) return err;
  std::string msg;
  msg.reserve(context.size() + 2 + err.message().size());
  msg.append(context).append(": ").append(err.message());
  return Error(err.code(), std::move(msg), err.errnum());
}

Error NoValueError() {
  return Error(ErrorCode::kUnknown, "internal error: a result with neither a value nor an error");
}

}  // namespace quellor
