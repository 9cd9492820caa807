/*
 * Turns one recvmsg call into a ReceivedMessage: max_fds sizes the control buffer, each SCM_RIGHTS
 * descriptor goes straight into an owning UniqueFd, and the message flags then tell what did not
 * fit.
 */
#include "core/os/message.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os/io.h"

namespace quellor::os {
namespace {

// The most descriptors the kernel passes in one message (SCM_MAX_FD).
constexpr std::size_t kKernelMaxFds = 253;

}  // namespace

Result<ReceivedMessage> ReceiveMessage(int sock, std::span<std::byte> buf, std::size_t max_fds,
                                       std::string_view name) {
  // Keeps msg_controllen within control, which has room for kKernelMaxFds + 1.
  max_fds = std::min(max_fds, kKernelMaxFds);
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kKernelMaxFds + 1))];
  if (max_fds > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * (max_fds + 1));
  }
  const ssize_t n = RetryInterrupted([&] { return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
  if (n < 0) return SystemError("recvmsg", name, errno);
  ReceivedMessage out;
  out.bytes = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    // Counted from the length received, not from max_fds: CMSG_SPACE rounds up, so the padding can
    // hold a further descriptor, which must be owned too.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      // CMSG_DATA may not be aligned for an int, hence the copy.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out.fds.emplace_back(fd);
    }
  }
  out.cut = (msg.msg_flags & MSG_TRUNC) != 0;
  out.too_many_fds = (msg.msg_flags & MSG_CTRUNC) != 0 || out.fds.size() > max_fds;
  return out;
}

}  // namespace quellor::os
