/*
 * Turns raw message bytes into checked request, greeting and reply structs, builds the reply to a
 * look, and sends messages with file descriptors attached. Each decoder tests sizes and field
 * values before handing anything out, and returns an Error that says what was wrong. A reply is
 * decoded in two steps: DecodeReplyHeader must accept the message first, because DecodeProcesses
 * and DecodeSockets subtract the header's size without testing for it. EncodeLook and DecodeLook
 * mirror each other, so a change to the fields, flags or descriptor order of one needs the same
 * change in the other.
 */
#include "agents/quellor/reader/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "agents/sys/ps/proc_source.h"
#include "core/os/io.h"

namespace quellor::reader {
namespace {

Error Invalid(std::string message) { return Error(ErrorCode::kInvalid, std::move(message)); }

// Copies with memcpy because the bytes may not be aligned for T, which must be trivially copyable.
// There is no bounds check: the caller must already know that at + sizeof(T) fits in the span.
template <typename T>
T Load(std::span<const std::byte> bytes, std::size_t at) {
  T out;
  std::memcpy(&out, bytes.data() + at, sizeof out);
  return out;
}

}  // namespace

// Takes exactly one Request, then applies the rules of its operation to arg and pid. Fields that
// an operation doesn't use must be zero, so a malformed request is refused instead of half
// understood.
Result<Request> DecodeRequest(std::span<const std::byte> message) {
  if (message.size() != sizeof(Request)) {
    return Invalid(fmt::format("request of {} bytes, not {}", message.size(), sizeof(Request)));
  }
  const auto r = Load<Request>(message, 0);
  switch (static_cast<Op>(r.op)) {
    case Op::kListProcesses:
      if (r.arg != 0 || r.pid != 0) return Invalid("a process listing takes no arg and no pid");
      return r;
    case Op::kStatNetNamespace:
      if (r.arg != 0) return Invalid("a namespace status takes no arg");
      // Only the upper bound is tested, so pid 0 passes here, whereas kLook below refuses it.
      if (r.pid > kMaxPid) return Invalid(fmt::format("pid {} out of range", r.pid));
      return r;
    case Op::kLook:
      // A look must name at least one part, and no bit outside kLookAll.
      if (r.arg == 0 || (r.arg & ~ps::kLookAll) != 0) return Invalid(fmt::format("a look at parts {:#x}", r.arg));
      if (r.pid == 0 || r.pid > kMaxPid) return Invalid(fmt::format("pid {} out of range", r.pid));
      return r;
    case Op::kOpenFile:
      // arg is cast to ProcFile without a range check, so OwnProcessMayOpen alone decides whether
      // the number is acceptable.
      if (!ps::OwnProcessMayOpen(static_cast<ps::ProcFile>(r.arg))) return Invalid(fmt::format("no file {}", r.arg));
      if (r.pid != 0) return Invalid("only the reader's own tables are opened");
      return r;
  }
  // Reached only when op matches no case, since each case returns. The cast in the switch doesn't
  // validate the number.
  return Invalid(fmt::format("no operation {}", r.op));
}

Result<Hello> DecodeHello(std::span<const std::byte> message) {
  if (message.size() != sizeof(Hello)) {
    return Invalid(fmt::format("greeting of {} bytes, not {}", message.size(), sizeof(Hello)));
  }
  const auto h = Load<Hello>(message, 0);
  // Magic is tested before version, so that bytes which aren't a greeting at all aren't reported
  // as a version mismatch.
  if (h.magic != kWireMagic) return Invalid(fmt::format("greeting with magic {:#x}", h.magic));
  if (h.version != kWireVersion) {
    return Invalid(fmt::format("reader speaks version {}, not {}", h.version, kWireVersion));
  }
  if (h.failed_step > kLastStep) return Invalid(fmt::format("greeting names step {}", h.failed_step));
  // Linux system calls report errors in the range 1 to 4095, and 0 stands for success.
  if (h.errnum < 0 || h.errnum > 4095) return Invalid(fmt::format("greeting with errno {}", h.errnum));
  return h;
}

// Checks the header and which of its fields the reply's kind may use. Whether count agrees with
// the bytes that follow is left to DecodeProcesses and DecodeSockets, and the size of a look to
// DecodeLook.
Result<ReplyHeader> DecodeReplyHeader(std::span<const std::byte> message) {
  if (message.size() < sizeof(ReplyHeader)) {
    return Invalid(fmt::format("reply of {} bytes, shorter than its header", message.size()));
  }
  if (message.size() > kMaxMessageBytes) return Invalid(fmt::format("reply longer than {} bytes", kMaxMessageBytes));
  const auto h = Load<ReplyHeader>(message, 0);
  // The range test relies on the ReplyKind values running without gaps from kEnd to kLooked. A
  // kind added outside that range would be refused here.
  if (h.kind < static_cast<std::uint32_t>(ReplyKind::kEnd) || h.kind > static_cast<std::uint32_t>(ReplyKind::kLooked)) {
    return Invalid(fmt::format("reply of kind {}", h.kind));
  }
  if ((h.flags & ~kKnownFlags) != 0) return Invalid(fmt::format("reply with flags {:#x}", h.flags));
  if (h.errnum < 0 || h.errnum > 4095) return Invalid(fmt::format("reply with errno {}", h.errnum));
  if (h.reserved != 0) return Invalid("reply with a reserved field set");
  const auto kind = static_cast<ReplyKind>(h.kind);
  if (kind == ReplyKind::kLooked) {
    if (h.count != 0 || h.errnum != 0 || h.flags != 0 || h.value != 0 || h.mode != 0) {
      return Invalid("a look's end with a listing's fields");
    }
  } else if (kind != ReplyKind::kProcesses && kind != ReplyKind::kSockets) {
    // Kinds that carry neither records nor a look must be a bare header. Their errnum, flags,
    // value and mode are passed on for the caller to interpret.
    if (message.size() != sizeof(ReplyHeader) || h.count != 0) return Invalid("closing reply with records");
  } else if (h.errnum != 0 || h.flags != 0 || h.value != 0 || h.mode != 0) {
    return Invalid("records with a closing reply's fields");
  }
  return h;
}

// Calls fn for each record as soon as it is checked. If the third record is bad, fn has already
// seen the first two when the error comes back, so a caller must be ready to drop partial results.
Error DecodeProcesses(std::span<const std::byte> message, const ReplyHeader& header,
                      const std::function<void(const ProcessRecord&)>& fn) {
  const std::size_t records = message.size() - sizeof(ReplyHeader);
  // The count is widened to size_t before the multiplication, and the product must match exactly,
  // so neither missing nor trailing bytes pass.
  if (header.count > kMaxProcessRecords || records != std::size_t{header.count} * sizeof(ProcessRecord)) {
    return Invalid(fmt::format("{} bytes of process records for {} of them", records, header.count));
  }
  for (std::size_t i = 0; i < header.count; ++i) {
    const auto p = Load<ProcessRecord>(message, sizeof(ReplyHeader) + i * sizeof(ProcessRecord));
    if (p.pid == 0 || p.pid > kMaxPid) return Invalid(fmt::format("process record with pid {}", p.pid));
    fn(p);
  }
  return Error();
}

// Works like DecodeProcesses, including the calls to fn that may precede an error.
Error DecodeSockets(std::span<const std::byte> message, const ReplyHeader& header,
                    const std::function<void(const ps::SocketDescriptor&)>& fn) {
  const std::size_t records = message.size() - sizeof(ReplyHeader);
  if (header.count > kMaxSocketRecords || records != std::size_t{header.count} * sizeof(SocketRecord)) {
    return Invalid(fmt::format("{} bytes of socket records for {} of them", records, header.count));
  }
  for (std::size_t i = 0; i < header.count; ++i) {
    const auto r = Load<SocketRecord>(message, sizeof(ReplyHeader) + i * sizeof(SocketRecord));
    // A descriptor is a non-negative int, so a larger number can't be one.
    if (r.fd > INT32_MAX || r.reserved != 0) return Invalid(fmt::format("socket record for descriptor {}", r.fd));
    fn(ps::SocketDescriptor{r.fd, r.inode});
  }
  return Error();
}

namespace {

bool ErrnoInRange(std::int32_t e) { return e >= 0 && e <= 4095; }

// Only tables and naming can be reported as not given; DecodeLook refuses the bit for any other
// part.
std::uint32_t NotGivenBits(const ps::LookStatus& st) {
  return (st.tables_state == ps::PartState::kNotGiven ? ps::kLookTables : 0) |
         (st.naming_state == ps::PartState::kNotGiven ? ps::kLookNaming : 0);
}

}  // namespace

// Lays out a ReplyHeader, a LookRecord and then the start of the hostname value, if one was found.
// Fields of a part that isn't done are left at their defaults, which must be zero for DecodeLook
// to accept them. pass_fds holds plain numbers taken from st, so st must keep those descriptors
// open until the message is sent.
LookMessage EncodeLook(std::uint32_t parts, const ps::LookStatus& st) {
  LookMessage out;
  LookRecord r;
  r.parts = parts;
  r.not_given = NotGivenBits(st);
  if (st.ns_state == ps::PartState::kDone) {
    r.ns_errnum = st.ns_errnum;
    if (st.ns_errnum == 0) {
      r.ns_mode = st.ns.mode;
      r.ns_inode = st.ns.inode;
    }
  }
  if (st.sockets_state == ps::PartState::kDone) {
    r.sockets_errnum = st.sockets_errnum;
    r.sockets_flags = (st.sockets_cut ? kFlagCut : 0) | (st.sockets_in_listing ? kFlagInListing : 0);
  }
  if (st.tables_state == ps::PartState::kDone) {
    r.tcp_errnum = st.tcp_errnum;
    r.tcp6_errnum = st.tcp6_errnum;
    // Descriptors go in the order tcp, tcp6, cgroup, and failed ones are left out. With tcp_errnum
    // 0, tcp6_errnum 2 and cgroup_errnum 0, two are passed: tcp, then cgroup. The errno fields are
    // what tells the receiver which is which.
    if (st.tcp_errnum == 0) out.pass_fds.push_back(st.tcp.get());
    if (st.tcp6_errnum == 0) out.pass_fds.push_back(st.tcp6.get());
  }
  // Views bytes owned by st, so it stays valid for the copy at the end, after the block that sets
  // it.
  std::string_view head;
  if (st.naming_state == ps::PartState::kDone) {
    r.cgroup_errnum = st.cgroup_errnum;
    if (st.cgroup_errnum == 0) out.pass_fds.push_back(st.cgroup.get());
    r.environ_errnum = st.environ_errnum;
    r.environ_flags = st.environ_in_read ? kEnvironInRead : 0;
    if (st.environ_errnum == 0) {
      if (st.hostname.cut) r.environ_flags |= kEnvironCut;
      if (const std::optional<ps::EnvironValue>& v = st.hostname.value) {
        r.environ_flags |= kEnvironFound;
        head = v->head;
        r.head_length = static_cast<std::uint32_t>(head.size());
        r.value_length = v->length;
        r.core_length = v->core_length;
        // The min keeps the copy within r.core, while core_length above is sent unclamped.
        // DecodeLook takes a core_length larger than the array only if the array is all zero.
        if (!v->core.empty()) std::memcpy(r.core, v->core.data(), std::min(v->core.size(), sizeof r.core));
      }
    }
  }
  out.bytes.resize(sizeof(ReplyHeader) + sizeof r + head.size());
  // Only kind is filled in, because DecodeReplyHeader refuses a look whose count, errnum, flags,
  // value or mode is set.
  ReplyHeader h;
  h.kind = static_cast<std::uint32_t>(ReplyKind::kLooked);
  std::memcpy(out.bytes.data(), &h, sizeof h);
  std::memcpy(out.bytes.data() + sizeof h, &r, sizeof r);
  if (!head.empty()) std::memcpy(out.bytes.data() + sizeof h + sizeof r, head.data(), head.size());
  return out;
}

// Checks the record against the parts the caller asked for and fills a LookStatus. The descriptors
// themselves aren't set here; out.descriptors counts how many the message should have brought.
// Fields of a part that wasn't done must be zero.
Result<DecodedLook> DecodeLook(std::span<const std::byte> message, const ReplyHeader&, std::uint32_t parts) {
  using ps::PartState;
  constexpr std::size_t kAt = sizeof(ReplyHeader);
  if (message.size() < kAt + sizeof(LookRecord)) return Invalid("a look's end cut short");
  const auto r = Load<LookRecord>(message, kAt);
  if (r.parts != parts) return Invalid(fmt::format("a look at parts {:#x}, not {:#x}", r.parts, parts));
  // A part can be not given only if it was asked for and is tables or naming.
  if ((r.not_given & ~(parts & (ps::kLookTables | ps::kLookNaming))) != 0) {
    return Invalid(fmt::format("parts {:#x} not given", r.not_given));
  }
  for (std::int32_t e : {r.ns_errnum, r.sockets_errnum, r.tcp_errnum, r.tcp6_errnum, r.cgroup_errnum, r.environ_errnum}) {
    if (!ErrnoInRange(e)) return Invalid(fmt::format("a look with errno {}", e));
  }
  auto done = [&](std::uint32_t part) { return (parts & part) != 0 && (r.not_given & part) == 0; };
  DecodedLook out;
  ps::LookStatus& st = out.status;
  // Namespace.
  if (done(ps::kLookNamespace)) {
    if (r.ns_errnum != 0 && (r.ns_inode != 0 || r.ns_mode != 0)) return Invalid("a failed status with an inode");
    st.ns_state = PartState::kDone;
    st.ns_errnum = r.ns_errnum;
    st.ns = ps::NamespaceStat{r.ns_inode, r.ns_mode};
  } else if (r.ns_errnum != 0 || r.ns_inode != 0 || r.ns_mode != 0) {
    return Invalid("a status not asked for");
  }
  // Sockets.
  if (done(ps::kLookSockets)) {
    // The cut flag goes only with success, and the in-listing flag only with a failure.
    if ((r.sockets_flags & ~kKnownFlags) != 0 || ((r.sockets_flags & kFlagCut) != 0 && r.sockets_errnum != 0) ||
        ((r.sockets_flags & kFlagInListing) != 0 && r.sockets_errnum == 0)) {
      return Invalid(fmt::format("sockets with flags {:#x} and errno {}", r.sockets_flags, r.sockets_errnum));
    }
    st.sockets_state = PartState::kDone;
    st.sockets_errnum = r.sockets_errnum;
    st.sockets_cut = (r.sockets_flags & kFlagCut) != 0;
    st.sockets_in_listing = (r.sockets_flags & kFlagInListing) != 0;
  } else if (r.sockets_errnum != 0 || r.sockets_flags != 0) {
    return Invalid("sockets not asked for");
  }
  // Tables.
  if (done(ps::kLookTables)) {
    st.tables_state = PartState::kDone;
    st.tcp_errnum = r.tcp_errnum;
    st.tcp6_errnum = r.tcp6_errnum;
    out.descriptors += (r.tcp_errnum == 0) + (r.tcp6_errnum == 0);
  } else if (r.tcp_errnum != 0 || r.tcp6_errnum != 0) {
    return Invalid("tables not given");
  } else if ((parts & ps::kLookTables) != 0) {
    st.tables_state = PartState::kNotGiven;
  }
  // Naming.
  const std::size_t head = message.size() - kAt - sizeof(LookRecord);
  if (done(ps::kLookNaming)) {
    st.naming_state = PartState::kDone;
    st.cgroup_errnum = r.cgroup_errnum;
    out.descriptors += r.cgroup_errnum == 0;
    st.environ_errnum = r.environ_errnum;
    const std::uint32_t f = r.environ_flags;
    // The in-read flag needs an errno, while found and cut need success and exclude each other.
    if ((f & ~kKnownEnvironFlags) != 0 || (r.environ_errnum != 0 && (f & ~kEnvironInRead) != 0) ||
        (r.environ_errnum == 0 && (f & kEnvironInRead) != 0) || ((f & kEnvironFound) != 0 && (f & kEnvironCut) != 0)) {
      return Invalid(fmt::format("an environment with flags {:#x} and errno {}", r.environ_flags, r.environ_errnum));
    }
    st.environ_in_read = (r.environ_flags & kEnvironInRead) != 0;
    st.hostname.cut = (r.environ_flags & kEnvironCut) != 0;
    if ((r.environ_flags & kEnvironFound) != 0) {
      // The head must be the whole value or its first kHeadBytes, whichever is shorter, and must
      // account for every byte left after the record.
      const std::uint64_t want_head = std::min<std::uint64_t>(r.value_length, ps::EnvironValue::kHeadBytes);
      if (r.head_length != want_head || head != r.head_length || r.core_length > r.value_length ||
          r.value_length > ps::kMaxEnvironBytes) {
        return Invalid(fmt::format("a value of {} bytes with {} of its start", r.value_length, head));
      }
      // A core too long for the array is sent by length alone, so core becomes 0 and the loop
      // requires the whole array to be zero. A core_length of 3 requires zeros from r.core[3] on.
      const std::size_t core = r.core_length <= sizeof r.core ? static_cast<std::size_t>(r.core_length) : 0;
      for (std::size_t i = core; i < sizeof r.core; ++i) {
        if (r.core[i] != 0) return Invalid("a value's core with bytes past it");
      }
      ps::EnvironValue v;
      v.head.assign(reinterpret_cast<const char*>(message.data() + kAt + sizeof(LookRecord)), head);
      v.length = r.value_length;
      v.core_length = r.core_length;
      v.core.assign(r.core, core);
      st.hostname.value = std::move(v);
      // Returns early because the check at the end refuses any value fields.
      return out;
    }
  } else if (r.cgroup_errnum != 0 || r.environ_errnum != 0 || r.environ_flags != 0) {
    return Invalid("naming not given");
  } else if ((parts & ps::kLookNaming) != 0) {
    st.naming_state = PartState::kNotGiven;
  }
  // Every path that found no value ends here, so stray value bytes are refused whether naming was
  // unasked, not given, failed or simply without a result.
  if (head != 0 || r.head_length != 0 || r.value_length != 0 || r.core_length != 0 ||
      std::any_of(std::begin(r.core), std::end(r.core), [](char c) { return c != 0; })) {
    return Invalid("a value that was not found");
  }
  return out;
}

// A negative pass_fd means that no descriptor is sent.
Error SendMessage(int sock, std::span<const std::byte> message, int pass_fd) {
  if (pass_fd < 0) return SendMessageWith(sock, message, {});
  const int fds[1] = {pass_fd};
  return SendMessageWith(sock, message, fds);
}

Error SendMessageWith(int sock, std::span<const std::byte> message, std::span<const int> pass_fds) {
  // Must come before the control buffer is filled, as that buffer has room for kMaxPassedFds
  // descriptors and no more.
  if (pass_fds.size() > kMaxPassedFds) return Invalid("too many descriptors for one message");
  // iov_base isn't const, but sendmsg only reads from it.
  iovec iov{const_cast<std::byte*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  if (!pass_fds.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // Must be set before CMSG_FIRSTHDR, which returns null when the length can't hold a header.
    // CMSG_SPACE counts trailing padding and CMSG_LEN doesn't: on 64-bit Linux, one descriptor
    // gives 24 and 20.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * pass_fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * pass_fds.size());
    std::memcpy(CMSG_DATA(c), pass_fds.data(), sizeof(int) * pass_fds.size());
  }
  // With MSG_NOSIGNAL, a closed peer yields EPIPE as an ordinary error instead of a SIGPIPE that
  // could end the process.
  if (os::RetryInterrupted([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); }) >= 0) return Error();
  return SystemError("sendmsg", "reader pair", errno);
}

}  // namespace quellor::reader
