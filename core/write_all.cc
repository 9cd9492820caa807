/*
 * Calls write(2) repeatedly, dropping the bytes taken each time, until none are left.
 */
#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace quellor {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero stops too; retrying it could loop forever.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quellor
