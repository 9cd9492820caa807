#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace quellor {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error(errnum == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::move(msg), errnum);
}

}  // namespace quellor
