/*
 * Asks the process reader for facts from /proc over a message socket and turns its replies into
 * results. A call sends its request through Ask, or takes up one sent ahead, and then reads with
 * Receive until the message that ends the answer. A reply that breaks the protocol, or a lost
 * peer, goes through Fault, which marks the client broken for good; an errno passed on by the
 * reader is an ordinary result and leaves the client usable. Replies share one buffer, so records
 * are copied out before the next Receive. AwaitHello must come before the first answer is read.
 */
#include "agents/quellor/reader/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/os/io.h"
#include "core/os/message.h"
#include "log/log.h"

namespace quellor::reader {
namespace {

std::string_view StepWords(Step step) {
  if (IsConfinementStep(step)) return ConfinementStepName(ConfinementStepOf(step));
  if (step == Step::kParentGone) return "the helper ended first";
  return "none";
}

}  // namespace

ReaderClient::ReaderClient(os::UniqueFd sock, FaultHandler on_fault)
    : sock_(std::move(sock)), on_fault_(std::move(on_fault)) {
  if (!on_fault_) {
    on_fault_ = [](const Error& err) { log::Fatalln("The process reader failed:", err); };
  }
  // Left uninitialised: its pages are first touched by the replies that
  // fill them, not here, just after the fork, where each costs a fault.
  buf_.reset(new std::byte[kBufferBytes]);
}

// With a handler that returns, the error goes on to the caller, and each later Ask fails at once
// without sending.
Error ReaderClient::Fault(Error err) {
  broken_ = true;
  on_fault_(err);
  return err;
}

Error ReaderClient::Unexpected(const ReplyHeader& h, std::string_view answer) {
  if (h.kind == static_cast<std::uint32_t>(ReplyKind::kRefused)) {
    return Fault(Error(ErrorCode::kInvalid, fmt::format("it refused a request for {}", answer)));
  }
  return Fault(Error(ErrorCode::kInvalid, fmt::format("a reply of kind {} in {}", h.kind, answer)));
}

// Not a fault: the reader did its work, and the failed system call is the answer.
Error ReaderClient::CallFailed(std::string_view op, const std::string& path, int errnum) {
  return SystemError(op, path, errnum);
}

// Reads the reader's first message, so it must run before any Receive, which would take the
// greeting for a reply. A request may already have been sent ahead, as its answer queues behind
// the greeting. Errors are returned without Fault, which leaves it to the caller how to end.
Error ReaderClient::AwaitHello() {
  Result<os::ReceivedMessage> got =
      os::ReceiveMessage(sock_.get(), std::span<std::byte>(buf_.get(), kBufferBytes), 0, "process reader");
  if (!got.ok()) return got.error();
  if (got->bytes == 0) return Error(ErrorCode::kIo, "it ended before it said it serves");
  if (got->cut || got->too_many_fds) return Error(ErrorCode::kInvalid, "greeting too long");
  Result<Hello> hello = DecodeHello(std::span<const std::byte>(buf_.get(), got->bytes));
  if (!hello.ok()) return hello.error();
  if (hello->failed_step != 0) {
    const auto step = static_cast<Step>(hello->failed_step);
    return Error(ErrorCode::kIo, fmt::format("{}: {}", StepWords(step), std::strerror(hello->errnum)), hello->errnum);
  }
  return Error();
}

bool ReaderClient::NoSuchProcess(ps::ns_pid pid) { return pid > kMaxPid; }

void ReaderClient::AskAheadStatNetNamespace(ps::ns_pid pid) {
  if (NoSuchProcess(pid)) return;
  SendAhead(Op::kStatNetNamespace, pid, 0);
}

void ReaderClient::AskAheadLook(ps::ns_pid pid, std::uint32_t parts) {
  // Looks the client answers itself (Look) are never sent.
  if (NoSuchProcess(pid) || pid == ps::kOwnProcess) return;
  SendAhead(Op::kLook, pid, parts);
}

void ReaderClient::SendAhead(Op op, ps::ns_pid pid, std::uint32_t arg) {
  if (broken_) return;
  if (asked_ahead_) {
    const Ahead& a = *asked_ahead_;
    if (a.op == op && a.pid == pid && a.arg == arg) return;  // its answer is coming
    // One of an earlier request, never taken: dropped now, so that at most
    // one request is ever ahead.
    if (LetGoOfAhead()) return;
  }
  Request r;
  r.op = static_cast<std::uint32_t>(op);
  r.arg = arg;
  r.pid = pid;
  // A failed send is not reported: asked_ahead_ stays empty, so the later call goes through Ask,
  // which sends again and raises the fault. MSG_NOSIGNAL keeps a reader that has ended from
  // killing this process with SIGPIPE.
  if (os::Send(sock_.get(), &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) return;
  ++round_trips_;
  asked_ahead_ = Ahead{op, pid, arg};
}

bool ReaderClient::TakeAhead(Op op, ps::ns_pid pid, std::uint32_t arg) {
  // Operation, pid and argument must all match: a look sent ahead for two parts does not serve a
  // look for one of them, and Ask then drops it. On true the caller must receive next, since
  // nothing marks the answer as waiting any more.
  if (!asked_ahead_ || asked_ahead_->op != op || asked_ahead_->pid != pid || asked_ahead_->arg != arg) return false;
  asked_ahead_.reset();
  return true;
}

// The reader answers its requests one at a time, in the order they came,
// each answer ending with a message that says it ends (a status's one kEnd,
// a look's kLooked). With at most one request ahead, read through to the end
// of its answer before any other request is sent, the next message after a
// request is always the first of that request's answer: an answer asked
// ahead and not taken is dropped whole here and never read as another's.
Error ReaderClient::LetGoOfAhead() {
  // To be called only with a request ahead, as the optional is read without a test.
  const Ahead ahead = *asked_ahead_;
  asked_ahead_.reset();
  if (ahead.op == Op::kLook) {
    // Checked as any look; its descriptors close with it.
    (void)ReceiveLook(ahead.pid, ahead.arg);
    // ReceiveLook fails only by way of Fault, so broken_ tells whether the stream can still be
    // used; a look that merely holds errnos counts as dropped.
    return broken_ ? Error(ErrorCode::kIo, "the process reader failed before") : Error();
  }
  Message m;
  return Receive(&m);
}

Error ReaderClient::Ask(Op op, ps::ns_pid pid, std::uint32_t arg) {
  if (broken_) return Error(ErrorCode::kIo, "the process reader failed before");
  if (asked_ahead_) {
    // The answer asked ahead comes first; it is not this request's.
    if (Error err = LetGoOfAhead()) return err;
  }
  Request r;
  r.op = static_cast<std::uint32_t>(op);
  r.arg = arg;
  r.pid = pid;
  ++round_trips_;
  if (os::Send(sock_.get(), &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r)) return Error();
  if (errno == EPIPE || errno == ECONNRESET) return Fault(Error(ErrorCode::kIo, "it has ended", errno));
  return Fault(SystemError("send", "process reader", errno));
}

Error ReaderClient::Receive(Message* out) {
  // Every descriptor that came is owned here first, so that none leaks
  // whatever the message turns out to be.
  Result<os::ReceivedMessage> got =
      os::ReceiveMessage(sock_.get(), std::span<std::byte>(buf_.get(), kBufferBytes), kMaxPassedFds, "process reader");
  if (!got.ok()) return Fault(got.error());
  std::vector<os::UniqueFd>& fds = got->fds;
  if (got->bytes == 0) return Fault(Error(ErrorCode::kIo, "it has ended"));
  if (got->cut) return Fault(Error(ErrorCode::kInvalid, fmt::format("reply longer than {} bytes", kMaxMessageBytes)));
  if (got->too_many_fds) {
    return Fault(Error(ErrorCode::kInvalid, fmt::format("a reply with more than {} descriptors", kMaxPassedFds)));
  }
  // A view into buf_, good only until the next message is received over it; the descriptors, in
  // contrast, are owned by the message.
  out->bytes = std::span<const std::byte>(buf_.get(), got->bytes);
  Result<ReplyHeader> h = DecodeReplyHeader(out->bytes);
  if (!h.ok()) return Fault(h.error());
  out->header = *h;
  const auto kind = static_cast<ReplyKind>(h->kind);
  const bool is_file = kind == ReplyKind::kFile;
  // Exactly one is required, which lets OpenProcFile take fds[0] without a test of its own.
  if (is_file && fds.size() != 1) {
    return Fault(Error(ErrorCode::kInvalid, fds.empty() ? "a file reply without its descriptor"
                                                         : "a file reply with more than one descriptor"));
  }
  if (!is_file && kind != ReplyKind::kLooked && !fds.empty()) {
    return Fault(Error(ErrorCode::kInvalid, "a descriptor with a reply that passes none"));
  }
  // A descriptor of anything but a file open for reading is no answer.
  for (const os::UniqueFd& fd : fds) {
    if (!IsFileForReading(fd.get())) return Fault(Error(ErrorCode::kInvalid, "a descriptor that is no file"));
  }
  out->fds = std::move(fds);
  return Error();
}

bool ReaderClient::IsFileForReading(int fd) {
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  // Files of /proc such as net/tcp count as regular files. A socket, pipe or directory fails the
  // type test, and a descriptor opened with O_RDWR fails the access mode test.
  return os::Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

// True means that the listing was cut. EACCES without flags is a failed open, EIO with
// kFlagInListing a failed readdir, and 0 with kFlagCut a listing that stopped at its limit. An
// errno together with kFlagCut, or kFlagInListing without an errno, is a fault.
Result<bool> ReaderClient::EndOfListing(const ReplyHeader& h, std::string_view listing, const std::string& path) {
  if (h.value != 0 || h.mode != 0 || (h.errnum != 0 && (h.flags & kFlagCut) != 0) ||
      (h.errnum == 0 && (h.flags & kFlagInListing) != 0)) {
    return Fault(Error(ErrorCode::kInvalid, fmt::format("{}'s end with a status", listing)));
  }
  if (h.errnum != 0) return CallFailed((h.flags & kFlagInListing) != 0 ? "readdir" : "open", path, h.errnum);
  return (h.flags & kFlagCut) != 0;
}

Result<ps::ProcessList> ReaderClient::ListProcesses() {
  if (Error err = Ask(Op::kListProcesses, 0)) return err;
  ps::ProcessList out;
  for (;;) {
    Message m;
    if (Error err = Receive(&m)) return err;
    const auto kind = static_cast<ReplyKind>(m.header.kind);
    if (kind == ReplyKind::kProcesses) {
      // Tested before decoding, which keeps the list within kMaxProcesses however many batches
      // come.
      if (out.processes.size() + m.header.count > ps::kMaxProcesses) {
        return Fault(Error(ErrorCode::kInvalid, "more processes than a listing holds"));
      }
      Error err = DecodeProcesses(m.bytes, m.header, [&](const ProcessRecord& p) {
        out.processes.push_back(ps::ProcessEntry{p.pid, p.net_ns});
      });
      if (err) return Fault(err);
      continue;
    }
    if (kind != ReplyKind::kEnd) return Unexpected(m.header, "a process listing");
    Result<bool> cut = EndOfListing(m.header, "a process listing", root_);
    // An end with an error discards the processes gathered so far, while a cut list is returned
    // with its mark.
    if (!cut.ok()) return cut.error();
    out.cut = *cut;
    return out;
  }
}

Result<ps::NamespaceStat> ReaderClient::StatNetNamespace(ps::ns_pid pid) {
  // The errno stat gives for a missing process; nothing is sent, and an answer asked ahead stays
  // queued.
  if (NoSuchProcess(pid)) return CallFailed("stat", NamespacePath(pid), ENOENT);
  if (!TakeAhead(Op::kStatNetNamespace, pid, 0)) {
    if (Error err = Ask(Op::kStatNetNamespace, pid)) return err;
  }
  Message m;
  if (Error err = Receive(&m)) return err;
  if (m.header.kind != static_cast<std::uint32_t>(ReplyKind::kEnd)) return Unexpected(m.header, "a status");
  // A status carries either an errno or an inode number and mode, never both, and no listing
  // flags.
  if (m.header.flags != 0 || (m.header.errnum != 0 && (m.header.value != 0 || m.header.mode != 0))) {
    return Fault(Error(ErrorCode::kInvalid, "a status with a listing's fields"));
  }
  if (m.header.errnum != 0) return CallFailed("stat", NamespacePath(pid), m.header.errnum);
  return ps::NamespaceStat{m.header.value, m.header.mode};
}

// Every part gets the same error, so a caller that reads only one of them still sees the failure.
ps::ProcessLook ReaderClient::FailedLook(ps::ns_pid pid, const Error& err) {
  ps::ProcessLook look;
  look.pid = pid;
  look.ns = err;
  look.sockets = err;
  look.tcp = err;
  look.tcp6 = err;
  look.hostname = err;
  look.cgroup = err;
  return look;
}

ps::ProcessLook ReaderClient::Look(ps::ns_pid pid, std::uint32_t parts) {
  if (NoSuchProcess(pid) || pid == ps::kOwnProcess) {
    // What the kernel would say of a pid it never hands out.
    ps::LookStatus st;
    // Only the parts asked for are marked done. With kLookSockets alone, sockets_state is kDone
    // with ENOENT, while the namespace, table and naming states are kNotAsked and their errnos are
    // not set.
    auto done = [&](std::uint32_t part) { return (parts & part) != 0 ? ps::PartState::kDone : ps::PartState::kNotAsked; };
    st.ns_state = done(ps::kLookNamespace);
    st.sockets_state = done(ps::kLookSockets);
    st.tables_state = done(ps::kLookTables);
    st.naming_state = done(ps::kLookNaming);
    if (parts & ps::kLookNamespace) st.ns_errnum = ENOENT;
    if (parts & ps::kLookSockets) st.sockets_errnum = ENOENT;
    if (parts & ps::kLookTables) st.tcp_errnum = st.tcp6_errnum = ENOENT;
    if (parts & ps::kLookNaming) st.cgroup_errnum = st.environ_errnum = ENOENT;
    return LookFrom(pid, std::move(st), {});
  }
  if (!TakeAhead(Op::kLook, pid, parts)) {
    if (Error err = Ask(Op::kLook, pid, parts)) return FailedLook(pid, err);
  }
  return ReceiveLook(pid, parts);
}

// An answer is any number of kSockets messages, or none, and then one kLooked message with the
// rest. The errnos of single parts are kept in the status and do not make the look as a whole
// fail.
ps::ProcessLook ReaderClient::ReceiveLook(ps::ns_pid pid, std::uint32_t parts) {
  std::vector<ps::SocketDescriptor> sockets;
  for (;;) {
    Message m;
    if (Error err = Receive(&m)) return FailedLook(pid, err);
    const auto kind = static_cast<ReplyKind>(m.header.kind);
    if (kind == ReplyKind::kSockets) {
      if ((parts & ps::kLookSockets) == 0 || sockets.size() + m.header.count > ps::kMaxDescriptorLinks) {
        return FailedLook(pid, Fault(Error(ErrorCode::kInvalid, "more sockets than a look holds")));
      }
      Error err = DecodeSockets(m.bytes, m.header, [&](const ps::SocketDescriptor& s) { sockets.push_back(s); });
      if (err) return FailedLook(pid, Fault(err));
      continue;
    }
    if (kind != ReplyKind::kLooked) return FailedLook(pid, Unexpected(m.header, "a look"));
    Result<DecodedLook> decoded = DecodeLook(m.bytes, m.header, parts);
    if (!decoded.ok()) return FailedLook(pid, Fault(decoded.error()));
    // Must hold before the moves below, which index m.fds by what the record says was opened.
    if (m.fds.size() != decoded->descriptors) {
      return FailedLook(pid, Fault(Error(ErrorCode::kInvalid, fmt::format("a look with {} descriptors, not {}",
                                                                          m.fds.size(), decoded->descriptors))));
    }
    ps::LookStatus& st = decoded->status;
    if (st.sockets_errnum != 0 && !sockets.empty()) {
      return FailedLook(pid, Fault(Error(ErrorCode::kInvalid, "sockets of a listing that failed")));
    }
    // The descriptors, in the record's order: net/tcp, net/tcp6, cgroup.
    std::size_t next = 0;
    // A descriptor is present only where its errno is 0, so positions shift: with net/tcp open,
    // net/tcp6 failed and the cgroup file open, fds[0] is net/tcp and fds[1] the cgroup file.
    if (st.tables_state == ps::PartState::kDone) {
      if (st.tcp_errnum == 0) st.tcp = std::move(m.fds[next++]);
      if (st.tcp6_errnum == 0) st.tcp6 = std::move(m.fds[next++]);
    }
    if (st.naming_state == ps::PartState::kDone && st.cgroup_errnum == 0) st.cgroup = std::move(m.fds[next++]);
    return LookFrom(pid, std::move(st), std::move(sockets));
  }
}

Result<os::UniqueFd> ReaderClient::OpenProcFile(ps::ns_pid pid, ps::ProcFile which) {
  // Only files of the own process that OwnProcessMayOpen allows are asked for; anything else is
  // answered as missing, without a message to the reader.
  if (pid != ps::kOwnProcess || !ps::OwnProcessMayOpen(which)) return ps::OpenFailure(FilePath(pid, which), ENOENT);
  if (Error err = Ask(Op::kOpenFile, pid, static_cast<std::uint32_t>(which))) return err;
  Message m;
  if (Error err = Receive(&m)) return err;
  const auto kind = static_cast<ReplyKind>(m.header.kind);
  if (kind == ReplyKind::kFile) {
    if (m.header.flags != 0 || m.header.errnum != 0 || m.header.value != 0 || m.header.mode != 0) {
      return Fault(Error(ErrorCode::kInvalid, "a file reply with a status"));
    }
    return std::move(m.fds[0]);
  }
  if (kind != ReplyKind::kEnd) return Unexpected(m.header, "a file");
  // An end without an errno would claim success yet bring no file, so it is a fault.
  if (m.header.flags != 0 || m.header.errnum == 0 || m.header.value != 0 || m.header.mode != 0) {
    return Fault(Error(ErrorCode::kInvalid, "a file reply without a descriptor or an error"));
  }
  return ps::OpenFailure(FilePath(pid, which), m.header.errnum);
}

}  // namespace quellor::reader
