// Reads, writes, sends and receives on descriptors that a signal may
// interrupt: each is made again while it fails with EINTR, and is otherwise
// the system call itself (a count, or -1 with errno), so that a caller under
// a system-call filter makes exactly the calls it names. WriteAll writes a
// whole text.
#ifndef QUELLOR_CORE_OS_IO_H_
#define QUELLOR_CORE_OS_IO_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace quellor::os {

// Calls call() until it does not fail with EINTR; what the last call
// returned. For any call that reports failure as a negative result with
// errno (read, write, send, recv, poll, waitpid, getdents64, ...). Always
// inlined: the value stream reads and writes through it for every message.
template <typename Call>
[[gnu::always_inline]] inline auto RetryInterrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// read(2), write(2), send(2) and recv(2), each made again after EINTR.
inline ssize_t Read(int fd, void* buf, std::size_t n) {
  return RetryInterrupted([&] { return ::read(fd, buf, n); });
}
inline ssize_t Write(int fd, const void* data, std::size_t n) {
  return RetryInterrupted([&] { return ::write(fd, data, n); });
}
inline ssize_t Send(int fd, const void* data, std::size_t n, int flags) {
  return RetryInterrupted([&] { return ::send(fd, data, n, flags); });
}
inline ssize_t Receive(int fd, void* buf, std::size_t n, int flags) {
  return RetryInterrupted([&] { return ::recv(fd, buf, n, flags); });
}

// Writes all of text to fd, continuing after short writes and interruptions.
// Gives up silently at the first failure: used for informational outputs,
// whose write errors are not reported.
void WriteAll(int fd, std::string_view text);

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_IO_H_
