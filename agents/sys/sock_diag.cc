/*
 * Asks the kernel over a netlink socket for one address family's listening TCP sockets and turns
 * the binary reply into DiagListener entries. DumpListeners repeats DumpOnce while a reply is
 * flagged as interrupted; DumpOnce sends one numbered request and hands each datagram it receives
 * to ParseDiagDatagram, which appends to the caller's vector. The sequence number and unfinished_
 * link successive dumps: a reply left before its end is drained before the next request, and
 * messages with another number are passed over. Buffer, number and flag belong to the SockDiag
 * object, so two dumps must not run on one object at once.
 */
#include "agents/sys/sock_diag.h"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/os/io.h"

namespace quellor::sys {
namespace {

// The kernel never hands out a dump datagram larger than this (it sizes them
// by the reader's buffer, up to 32 KiB); a larger one shows up as truncated.
constexpr std::size_t kDatagramSize = 32 * 1024;
// Datagrams read for one dump at most: enough for kDiagMaxSockets sockets.
constexpr int kMaxDatagrams = 1 << 14;
// How long a reply may keep the helper waiting.
constexpr int kReplyTimeoutSeconds = 2;

constexpr std::size_t kHeaderSize = NLMSG_HDRLEN;

// Rounds n up to a multiple of 4: 72 stays 72, 73 becomes 76. The mask is widened to size_t before
// it is inverted, since an inverted 32-bit mask would clear the upper half of a 64-bit n.
std::size_t Align(std::size_t n) { return (n + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1}; }

Error Invalid(std::string message) { return Error(ErrorCode::kInvalid, "sock_diag reply: " + message); }

// The socket of one message of a dump's reply.
Result<DiagListener> ParseSocket(std::span<const std::uint8_t> payload, int family) {
  inet_diag_msg msg;
  // Only a lower bound: attributes requested through ext follow the fixed struct and are ignored
  // here.
  if (payload.size() < sizeof msg) {
    return Invalid(fmt::format("socket message of {} bytes, want {}", payload.size(), sizeof msg));
  }
  std::memcpy(&msg, payload.data(), sizeof msg);
  if (msg.idiag_family != family) return Invalid(fmt::format("socket of family {}", msg.idiag_family));
  if (msg.idiag_state != TCP_LISTEN) return Invalid(fmt::format("socket in state {}", msg.idiag_state));
  DiagListener l;
  l.family = family;
  // For AF_INET the other 12 bytes keep the zeros that DiagListener starts with.
  std::memcpy(l.addr.data(), msg.id.idiag_src, family == AF_INET ? 4 : 16);
  l.port = ntohs(msg.id.idiag_sport);
  l.uid = msg.idiag_uid;
  l.inode = msg.idiag_inode;
  return l;
}

// The number a NLMSG_DONE or NLMSG_ERROR message carries first.
Result<int> LeadingInt(std::span<const std::uint8_t> payload, std::string_view what) {
  int v;
  if (payload.size() < sizeof v) return Invalid(fmt::format("{} message of {} bytes", what, payload.size()));
  std::memcpy(&v, payload.data(), sizeof v);
  return v;
}

Error KernelError(int negative_errno) {
  // INT_MIN has no positive counterpart; it is no errno either.
  int errnum = negative_errno == INT_MIN ? EINVAL : -negative_errno;
  return SystemError("sock_diag", "dump", errnum);
}

}  // namespace

// Walks the messages by offset. Sockets appended before a failure stay in *out; DumpListeners
// clears them.
Result<DiagDatagram> ParseDiagDatagram(std::span<const std::uint8_t> data, std::uint32_t seq, int family,
                                       std::vector<DiagListener>* out) {
  DiagDatagram result;
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t left = data.size() - off;
    nlmsghdr h;
    if (left < kHeaderSize) return Invalid(fmt::format("{} bytes left, too few for a message header", left));
    std::memcpy(&h, data.data() + off, sizeof h);
    // The lower bound keeps the payload length below from wrapping and makes the loop advance: a
    // length of 0 would leave off where it is forever.
    if (h.nlmsg_len < kHeaderSize || h.nlmsg_len > left) {
      return Invalid(fmt::format("message length {} with {} bytes left", h.nlmsg_len, left));
    }
    const std::span<const std::uint8_t> payload = data.subspan(off + kHeaderSize, h.nlmsg_len - kHeaderSize);
    // The last message of a datagram may come without its padding.
    off += std::min(Align(h.nlmsg_len), left);
    // Tested before flags and type, so that an older dump's interruption, error or end is not
    // taken for this one's. off has already moved on, so skipping cannot loop.
    if (h.nlmsg_seq != seq) continue;  // left over from an earlier dump
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) result.interrupted = true;
    switch (h.nlmsg_type) {
      case NLMSG_NOOP:
        break;
      case NLMSG_DONE: {
        // Newer kernels put the dump's outcome in it.
        if (!payload.empty()) {
          Result<int> v = LeadingInt(payload, "end");
          if (!v.ok()) return v.error();
          if (*v < 0) return KernelError(*v);
        }
        result.done = true;
        return result;
      }
      case NLMSG_ERROR: {
        Result<int> v = LeadingInt(payload, "error");
        if (!v.ok()) return v.error();
        if (*v != 0) return KernelError(*v);
        result.done = true;  // an acknowledgement
        return result;
      }
      case SOCK_DIAG_BY_FAMILY: {
        Result<DiagListener> l = ParseSocket(payload, family);
        if (!l.ok()) return l.error();
        // *out gathers the sockets of all datagrams of a dump, so the bound holds for the whole
        // dump.
        if (out->size() >= kDiagMaxSockets) return Invalid(fmt::format("more than {} sockets", kDiagMaxSockets));
        out->push_back(*l);
        result.largest = std::max(result.largest, std::min(Align(h.nlmsg_len), left));
        break;
      }
      default:
        return Invalid(fmt::format("unexpected message type {}", h.nlmsg_type));
    }
  }
  return result;
}

// Tries each buffer size from 4096 up that could have held the datagram. With largest 100, a size
// of 3000 gives 3000 + 100 + 256 + 1024 = 4380, over 4096, so it may be full; 2000 gives 3380,
// which leaves room in every size, so it was not.
bool DiagDatagramMayBeFull(std::size_t size, std::size_t largest) {
  // The kernel's bookkeeping at the end of a buffer, at most; and room for a
  // next message somewhat longer than any in the datagram.
  constexpr std::size_t kBookkeeping = 1024;
  constexpr std::size_t kLongerMessage = 256;
  for (std::size_t buffer = 4096; buffer <= kDatagramSize; buffer *= 2) {
    if (size <= buffer && size + largest + kLongerMessage + kBookkeeping > buffer) return true;
  }
  return false;
}

Result<SockDiag> SockDiag::Open() {
  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return SystemError("socket", "NETLINK_SOCK_DIAG", errno);
  // The limit applies to each receive, not to the whole dump. When it runs out, recvfrom fails
  // with EAGAIN and DumpOnce returns that as an error.
  timeval timeout{.tv_sec = kReplyTimeoutSeconds, .tv_usec = 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return SystemError("setsockopt", "SO_RCVTIMEO", errno);
  }
  return SockDiag(std::move(fd));
}

SockDiag::SockDiag(os::UniqueFd fd) : fd_(std::move(fd)), buf_(new std::uint8_t[kDatagramSize]) {}

// Reads without waiting, so EAGAIN means the queue is empty and counts as success. On either error
// return unfinished_ stays set, and the next dump drains again.
Error SockDiag::Drain() {
  for (int i = 0; i < kMaxDatagrams; ++i) {
    const ssize_t n = os::RetryInterrupted(
        [&] { return ::recvfrom(fd_.get(), buf_.get(), kDatagramSize, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr); });
    if (n > 0) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("recvfrom", "sock_diag", errno);
    unfinished_ = false;  // nothing more queued, and the kernel sends nothing unasked
    return Error();
  }
  return Invalid("an unfinished reply does not end");
}

Result<DiagDatagram> SockDiag::DumpOnce(int family, std::vector<DiagListener>* out, std::uint32_t* end_datagram,
                                        std::uint8_t ext) {
  // The kernel runs one dump per netlink socket at a time and refuses another with EBUSY while the
  // first is unfinished.
  if (unfinished_) {
    if (Error err = Drain()) return err;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++seq_;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state: TCP_LISTEN is 10, so this is 0x400.
  request.body.idiag_states = 1u << TCP_LISTEN;
  request.body.idiag_ext = ext;
  const ssize_t sent =
      os::RetryInterrupted([&] { return ::sendto(fd_.get(), &request, sizeof request, MSG_NOSIGNAL, nullptr, 0); });
  if (sent < 0) return SystemError("sendto", "sock_diag", errno);
  if (static_cast<std::size_t>(sent) != sizeof request) return Invalid("request sent in part");

  out->clear();
  // Set before the first receive, so that an early return below leaves it set unless the reply is
  // known to have ended.
  unfinished_ = true;
  DiagDatagram reply;
  std::uint32_t datagram = 0;
  std::uint32_t walk_end = 0;  // the last datagram with sockets, when it ended the walk
  for (int i = 0; i < kMaxDatagrams; ++i) {
    const ssize_t n = os::RetryInterrupted(
        [&] { return ::recvfrom(fd_.get(), buf_.get(), kDatagramSize, MSG_TRUNC, nullptr, nullptr); });
    ++datagram;
    const std::size_t had = out->size();
    if (n < 0) return SystemError("recvfrom", "sock_diag", errno);
    if (n == 0) return Invalid("empty datagram");
    // MSG_TRUNC makes recvfrom return the datagram's real length even when the buffer held less;
    // without this check the span below would reach past buf_.
    if (static_cast<std::size_t>(n) > kDatagramSize) return Invalid(fmt::format("datagram of {} bytes", n));
    Result<DiagDatagram> part =
        ParseDiagDatagram(std::span<const std::uint8_t>(buf_.get(), static_cast<std::size_t>(n)), seq_, family, out);
    if (!part.ok()) {
      // The kernel's own error report ends its reply; a malformed one may not.
      if (part.code() != ErrorCode::kInvalid) unfinished_ = false;
      return part.error();
    }
    reply.interrupted |= part->interrupted;
    for (std::size_t k = had; k < out->size(); ++k) (*out)[k].datagram = datagram;
    // A later datagram with sockets overrides the earlier verdict. If datagram 2 brings the last
    // sockets with room to spare and 3 only the end message, the walk ended in 2; if 2 may have
    // been full, walk_end is 0 and 3 is reported.
    if (out->size() > had) {
      walk_end = DiagDatagramMayBeFull(static_cast<std::size_t>(n), part->largest) ? 0 : datagram;
    }
    if (part->done) {
      unfinished_ = false;
      reply.done = true;
      if (end_datagram != nullptr) *end_datagram = walk_end != 0 ? walk_end : datagram;
      return reply;
    }
  }
  return Invalid(fmt::format("no end after {} datagrams", kMaxDatagrams));
}

Error SockDiag::DumpListeners(int family, std::vector<DiagListener>* out, std::uint32_t* end_datagram,
                              std::uint8_t ext) {
  // DumpOnce clears *out once its request is sent, so sockets of an interrupted attempt never mix
  // with those of the next.
  for (int attempt = 1;; ++attempt) {
    Result<DiagDatagram> reply = DumpOnce(family, out, end_datagram, ext);
    if (!reply.ok()) {
      out->clear();
      return reply.error();
    }
    if (!reply->interrupted) return Error();
    if (attempt == kDiagDumpAttempts) {
      out->clear();
      return Error(ErrorCode::kIo, fmt::format("sock_diag dump interrupted {} times", kDiagDumpAttempts), EINTR);
    }
  }
}

}  // namespace quellor::sys
