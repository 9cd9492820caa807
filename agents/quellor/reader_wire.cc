/*
 * Turns received datagrams into typed records and sends datagrams, with a descriptor attached if
 * asked. The request, greeting and header decoders check the size, copy the bytes out, then check
 * the fields, and answer kInvalid at the first one that is off. A reply takes two steps:
 * DecodeReplyHeader must accept the message before DecodeProcesses or DecodeLinks walks its
 * records, because those two subtract the header's size without testing for it again. Nothing is
 * kept between calls.
 */
#include "agents/quellor/reader_wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agents/sys/ps/proc_source.h"

namespace quellor::reader {
namespace {

Error Invalid(std::string message) { return Error(ErrorCode::kInvalid, std::move(message)); }

// Copies instead of casting, since a record may start at an address not aligned for T. It checks
// no bounds: the caller makes sure that sizeof(T) bytes are there.
template <typename T>
T Load(std::span<const std::byte> bytes, std::size_t at) {
  T out;
  std::memcpy(&out, bytes.data() + at, sizeof out);
  return out;
}

}  // namespace

Result<Request> DecodeRequest(std::span<const std::byte> message) {
  if (message.size() != sizeof(Request)) {
    return Invalid(fmt::format("request of {} bytes, not {}", message.size(), sizeof(Request)));
  }
  const auto r = Load<Request>(message, 0);
  // Pid 0 means the reader itself, accepted for its network namespace and for the files
  // OwnProcessMayOpen names. The result counts only in the last check, which an unknown operation
  // or file does not reach.
  const bool own_allowed = r.op == static_cast<std::uint32_t>(Op::kStatNetNamespace) ||
                           (r.op == static_cast<std::uint32_t>(Op::kOpenFile) &&
                            ps::OwnProcessMayOpen(static_cast<ps::ProcFile>(r.file)));
  switch (static_cast<Op>(r.op)) {
    case Op::kListProcesses:
      // Returns here because the pid check below would refuse the 0 that a listing must carry.
      if (r.file != 0 || r.pid != 0) return Invalid("a process listing takes no file and no pid");
      return r;
    case Op::kStatNetNamespace:
    case Op::kDescriptorLinks:
      if (r.file != 0) return Invalid(fmt::format("operation {} takes no file", r.op));
      break;
    case Op::kOpenFile:
      if (r.file < ps::kProcFileFirst || r.file > ps::kProcFileLast) return Invalid(fmt::format("no file {}", r.file));
      break;
    default:
      return Invalid(fmt::format("no operation {}", r.op));
  }
  if (r.pid > kMaxPid || (r.pid == 0 && !own_allowed)) return Invalid(fmt::format("pid {} out of range", r.pid));
  return r;
}

Result<Hello> DecodeHello(std::span<const std::byte> message) {
  if (message.size() != sizeof(Hello)) {
    return Invalid(fmt::format("greeting of {} bytes, not {}", message.size(), sizeof(Hello)));
  }
  const auto h = Load<Hello>(message, 0);
  if (h.magic != kWireMagic) return Invalid(fmt::format("greeting with magic {:#x}", h.magic));
  if (h.version != kWireVersion) {
    return Invalid(fmt::format("reader speaks version {}, not {}", h.version, kWireVersion));
  }
  if (h.failed_step > kLastStep) return Invalid(fmt::format("greeting names step {}", h.failed_step));
  if (h.errnum < 0 || h.errnum > 4095) return Invalid(fmt::format("greeting with errno {}", h.errnum));
  return h;
}

Result<ReplyHeader> DecodeReplyHeader(std::span<const std::byte> message) {
  if (message.size() < sizeof(ReplyHeader)) {
    return Invalid(fmt::format("reply of {} bytes, shorter than its header", message.size()));
  }
  if (message.size() > kMaxMessageBytes) return Invalid(fmt::format("reply longer than {} bytes", kMaxMessageBytes));
  const auto h = Load<ReplyHeader>(message, 0);
  if (h.kind < static_cast<std::uint32_t>(ReplyKind::kEnd) || h.kind > static_cast<std::uint32_t>(ReplyKind::kRefused)) {
    return Invalid(fmt::format("reply of kind {}", h.kind));
  }
  if ((h.flags & ~kKnownFlags) != 0) return Invalid(fmt::format("reply with flags {:#x}", h.flags));
  if (h.errnum < 0 || h.errnum > 4095) return Invalid(fmt::format("reply with errno {}", h.errnum));
  if (h.reserved != 0) return Invalid("reply with a reserved field set");
  const auto kind = static_cast<ReplyKind>(h.kind);
  // Errno, flags, value and mode belong to the closing message, so a kProcesses message with
  // kFlagCut set is refused. A closing message must be exactly 32 bytes with a count of 0.
  if (kind != ReplyKind::kProcesses && kind != ReplyKind::kLinks) {
    if (message.size() != sizeof(ReplyHeader) || h.count != 0) return Invalid("closing reply with records");
  } else if (h.errnum != 0 || h.flags != 0 || h.value != 0 || h.mode != 0) {
    return Invalid("records with a closing reply's fields");
  }
  return h;
}

Error DecodeProcesses(std::span<const std::byte> message, const ReplyHeader& header,
                      const std::function<void(const ProcessRecord&)>& fn) {
  const std::size_t records = message.size() - sizeof(ReplyHeader);
  // The cap is (65536 - 32) / 16 = 4094 records. A count of 3 needs exactly 48 bytes; a count of 0
  // with none passes and fn is not called.
  if (header.count > kMaxProcessRecords || records != std::size_t{header.count} * sizeof(ProcessRecord)) {
    return Invalid(fmt::format("{} bytes of process records for {} of them", records, header.count));
  }
  for (std::size_t i = 0; i < header.count; ++i) {
    const auto p = Load<ProcessRecord>(message, sizeof(ReplyHeader) + i * sizeof(ProcessRecord));
    if (p.pid == 0 || p.pid > kMaxPid) return Invalid(fmt::format("process record with pid {}", p.pid));
    // Records before a bad one have already gone to fn when the error comes back.
    fn(p);
  }
  return Error();
}

Error DecodeLinks(std::span<const std::byte> message, const ReplyHeader& header,
                  const std::function<void(std::uint32_t fd, std::string_view link)>& fn) {
  std::size_t at = sizeof(ReplyHeader);
  for (std::uint32_t i = 0; i < header.count; ++i) {
    // The offset stays within the message, so this subtraction cannot wrap. Each record takes at
    // least 8 bytes, so an inflated count runs out here.
    if (message.size() - at < sizeof(LinkRecord)) return Invalid(fmt::format("link record {} cut short", i));
    const auto r = Load<LinkRecord>(message, at);
    at += sizeof(LinkRecord);
    if (r.fd > INT32_MAX) return Invalid(fmt::format("link record for descriptor {}", r.fd));
    if (r.length > kMaxLinkBytes || r.length > message.size() - at) {
      return Invalid(fmt::format("link record of {} bytes", r.length));
    }
    // The view points into message and has no terminating zero, so fn must copy what it keeps.
    // With a 5-byte link the offset goes 32, 40, 45, and the next record starts unaligned.
    fn(r.fd, std::string_view(reinterpret_cast<const char*>(message.data() + at), r.length));
    at += r.length;
  }
  if (at != message.size()) return Invalid(fmt::format("{} bytes after the link records", message.size() - at));
  return Error();
}

Error SendMessage(int sock, std::span<const std::byte> message, int pass_fd) {
  iovec iov{const_cast<std::byte*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // Set before CMSG_FIRSTHDR, which gives null when the length has no room for a header.
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  // A seqpacket message goes out whole or not at all, so only an interrupted call is repeated. The
  // caller still owns pass_fd and closes it.
  for (;;) {
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return Error();
    if (errno != EINTR) return SystemError("sendmsg", "reader pair", errno);
  }
}

}  // namespace quellor::reader
