// Reading a child's output in tests with a deadline: a child that hangs
// fails the test instead of holding it up.
#ifndef QUELLOR_CORE_OS_SUBPROCESS_TESTING_H_
#define QUELLOR_CORE_OS_SUBPROCESS_TESTING_H_

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/error.h"
#include "core/os/io.h"

namespace quellor::os::testing {

// Everything fd gives until its writers have gone, read within limit; the
// error says that the limit ran out, or why a read failed.
inline Result<std::string> ReadToEndWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string all;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("no end of output within " + std::to_string(limit.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return SystemError("poll", "", errno);
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = Read(fd, buf, sizeof buf);
    if (n < 0) return SystemError("read", "", errno);
    if (n == 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quellor::os::testing

#endif  // QUELLOR_CORE_OS_SUBPROCESS_TESTING_H_
