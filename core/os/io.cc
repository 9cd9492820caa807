/*
 * Loops over Write, dropping what each call took; a count of 0 also ends it.
 */
#include "core/os/io.h"

namespace quellor::os {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = Write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quellor::os
