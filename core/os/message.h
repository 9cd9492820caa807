// Receiving one datagram with the descriptors passed beside it (SCM_RIGHTS):
// every descriptor that arrives is owned by the caller at once, whatever the
// message turns out to be, and what did not fit is reported, never guessed.
#ifndef QUELLOR_CORE_OS_MESSAGE_H_
#define QUELLOR_CORE_OS_MESSAGE_H_

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"

namespace quellor::os {

// What one ReceiveMessage took in.
struct ReceivedMessage {
  // The bytes placed at the start of the buffer; 0 for an empty datagram
  // and, on a stream or a pair whose other end has shut, for the end.
  std::size_t bytes = 0;
  // The descriptors that came, in order, each closed with this record.
  std::vector<UniqueFd> fds;
  // The datagram was longer than the buffer (MSG_TRUNC): the rest is lost.
  bool cut = false;
  // More descriptors came than max_fds; those past the room are closed.
  bool too_many_fds = false;
};

// Receives one message on sock with recvmsg(2) (MSG_CMSG_CLOEXEC), made
// again after EINTR, into buf, taking at most max_fds descriptors. With
// max_fds 0 no room is given for any: a descriptor that comes is closed by
// the kernel and reported as too_many_fds. Otherwise there is room for one
// more than max_fds, so that one too many is taken (and closed with the
// record) rather than left to the kernel. Fails only when recvmsg does:
// "recvmsg <name>: <system message>".
Result<ReceivedMessage> ReceiveMessage(int sock, std::span<std::byte> buf, std::size_t max_fds,
                                       std::string_view name);

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_MESSAGE_H_
