#include "agents/quellor/reader/reader.h"

#include <poll.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agents/quellor/reader/wire.h"
#include "agents/quellor/sandbox/capabilities.h"
#include "agents/quellor/sandbox/confined_child.h"
#include "agents/quellor/sandbox/sandbox.h"
#include "agents/quellor/sandbox/syscall_policy.h"
#include "core/os/io.h"
#include "core/os/message.h"

namespace quellor::reader {
namespace {

Error SendEnd(int sock, int errnum, std::uint32_t flags = 0, std::uint64_t value = 0, std::uint32_t mode = 0) {
  ReplyHeader h;
  h.kind = static_cast<std::uint32_t>(ReplyKind::kEnd);
  h.flags = flags;
  h.errnum = errnum;
  h.value = value;
  h.mode = mode;
  return SendMessage(sock, BytesOf(h));
}

// Collects records of one kind into messages of at most kMaxMessageBytes
// and sends each as it fills.
class Batch {
 public:
  Batch(int sock, ReplyKind kind) : sock_(sock), kind_(kind) { buf_.reserve(kMaxMessageBytes); Reset(); }

  Error Add(std::span<const std::byte> a) {
    if (buf_.size() + a.size() > kMaxMessageBytes) {
      if (Error err = Flush()) return err;
    }
    buf_.insert(buf_.end(), a.begin(), a.end());
    ++count_;
    return Error();
  }

  Error Flush() {
    if (count_ == 0) return Error();
    ReplyHeader h;
    h.kind = static_cast<std::uint32_t>(kind_);
    h.count = count_;
    std::memcpy(buf_.data(), &h, sizeof h);
    Error err = SendMessage(sock_, buf_);
    Reset();
    return err;
  }

 private:
  void Reset() {
    buf_.assign(sizeof(ReplyHeader), std::byte{0});
    count_ = 0;
  }
  int sock_;
  ReplyKind kind_;
  std::vector<std::byte> buf_;
  std::uint32_t count_ = 0;
};

Error ListProcesses(int sock, ps::LocalProcSource& proc) {
  Batch batch(sock, ReplyKind::kProcesses);
  Error send;
  ps::ListingStatus st = proc.ForEachProcess([&](const ps::ProcessEntry& e) {
    if (e.pid > kMaxPid) return true;  // no kernel hands one out; passed over
    send = batch.Add(BytesOf(ProcessRecord{e.pid, e.net_ns}));
    return !send;
  });
  if (send) return send;
  if (Error err = batch.Flush()) return err;
  return SendEnd(sock, st.errnum, (st.cut ? kFlagCut : 0) | (st.in_listing ? kFlagInListing : 0));
}

Error StatNetNamespace(int sock, ps::LocalProcSource& proc, std::uint64_t pid) {
  Result<ps::NamespaceStat> st = proc.StatNetNamespace(pid);
  if (!st.ok()) return SendEnd(sock, st.error().errnum() != 0 ? st.error().errnum() : EIO);
  return SendEnd(sock, 0, 0, st->inode, st->mode);
}

// One look, all of it through one descriptor of /proc/PID: the socket
// descriptors as they come, then what the rest found, with the table and
// control-group descriptors.
Error Look(int sock, ps::LocalProcSource& proc, std::uint64_t pid, std::uint32_t parts) {
  Batch batch(sock, ReplyKind::kSockets);
  Error send;
  ps::LookStatus st = proc.LookAtProcess(pid, parts, [&](const ps::SocketDescriptor& s) {
    send = batch.Add(BytesOf(SocketRecord{s.fd, 0, s.inode}));
    return !send;
  });
  if (send) return send;
  if (Error err = batch.Flush()) return err;
  const LookMessage end = EncodeLook(parts, st);
  return SendMessageWith(sock, end.bytes, end.pass_fds);
}

Error OpenOwnTable(int sock, ps::LocalProcSource& proc, ps::ProcFile which) {
  Result<os::UniqueFd> fd = proc.OpenProcFile(ps::kOwnProcess, which);
  if (!fd.ok()) return SendEnd(sock, fd.error().errnum() != 0 ? fd.error().errnum() : EIO);
  ReplyHeader h;
  h.kind = static_cast<std::uint32_t>(ReplyKind::kFile);
  return SendMessage(sock, BytesOf(h), fd->get());
}

Error Refuse(int sock) {
  ReplyHeader h;
  h.kind = static_cast<std::uint32_t>(ReplyKind::kRefused);
  return SendMessage(sock, BytesOf(h));
}

// Whether the other end has shut the pair: then a read returns 0 for good.
// On SOCK_SEQPACKET a zero-length datagram also reads as 0 bytes; it is a
// malformed request, not the end. The kernel marks a pair whose peer closed
// or shut down its sending side (RCV_SHUTDOWN), which poll reports as
// POLLRDHUP (and POLLHUP once both sides are shut).
bool PairEnded(int sock) {
  pollfd p{sock, POLLIN | POLLRDHUP, 0};
  const int n = os::RetryInterrupted([&] { return ::poll(&p, 1, 0); });
  return n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Closes every descriptor but keep. Should the fallbacks of closing fail
// (no /proc and a descriptor limit past what is tried one by one), what
// may stay open is the helper's own: descriptors the reader never uses.
void CloseAllBut(int keep) {
  for (int fd = 0; fd < keep; ++fd) ::close(fd);
  (void)os::CloseDescriptorsFrom(keep + 1);
}

// The reader's confinement, the steps of every confined process; the step
// that failed, with its errno. Its filter was compiled by the serving process before
// the fork (filter is null where none is wanted): here it is loaded with one
// call, without libseccomp.
std::pair<Step, int> Confine(const KernelLayers& kernel, const CompiledFilter* filter) {
  for (ConfinementStep step : kConfinementSteps) {
    if (Error err = TakeConfinementStep(step, kernel, os::kReaderCapabilities, filter)) {
      return {StepOf(step), err.errnum() != 0 ? err.errnum() : EINVAL};
    }
  }
  return {Step::kNone, 0};
}

[[noreturn]] void ReaderMain(int sock, bool parent_watched, const KernelLayers& kernel, const CompiledFilter* filter) {
  Hello hello;
  if (!parent_watched) {
    hello.failed_step = static_cast<std::uint32_t>(Step::kParentGone);
    hello.errnum = ESRCH;
  } else {
    CloseAllBut(sock);
    auto [step, errnum] = Confine(kernel, filter);
    hello.failed_step = static_cast<std::uint32_t>(step);
    hello.errnum = errnum;
  }
  if (SendMessage(sock, BytesOf(hello)) || hello.failed_step != 0) ::_exit(1);
  ::_exit(Serve(sock) ? 1 : 0);
}

}  // namespace

Error Serve(int sock, const Limits& limits) {
  ps::LocalProcSource proc("/proc", limits);
  std::byte buf[sizeof(Request) + 1];
  for (;;) {
    // A request never carries a descriptor: no room is given for one, so
    // the kernel closes any that comes and says so.
    Result<os::ReceivedMessage> got = os::ReceiveMessage(sock, buf, 0, "reader pair");
    if (!got.ok()) return Error();  // the pair is gone
    if (got->bytes == 0 && PairEnded(sock)) return Error();
    Result<Request> req = got->cut || got->too_many_fds
                              ? Result<Request>(Error(ErrorCode::kInvalid, "request too long"))
                              : DecodeRequest(std::span<const std::byte>(buf, got->bytes));
    Error sent;
    if (!req.ok()) {
      sent = Refuse(sock);
    } else {
      switch (static_cast<Op>(req->op)) {
        case Op::kListProcesses: sent = ListProcesses(sock, proc); break;
        case Op::kStatNetNamespace: sent = StatNetNamespace(sock, proc, req->pid); break;
        case Op::kLook: sent = Look(sock, proc, req->pid, req->arg); break;
        case Op::kOpenFile: sent = OpenOwnTable(sock, proc, static_cast<ps::ProcFile>(req->arg)); break;
      }
    }
    if (sent) return sent;
  }
}

Result<Prepared> PrepareReader(const KernelLayers& kernel, const FilterCompiler* compiler) {
  Result<ChildChannel> channel = MakeChildChannel(SOCK_SEQPACKET, "reader");
  if (!channel.ok()) return channel.error();
  Prepared out{.channel = std::move(*channel), .kernel = kernel, .filter = std::nullopt};
  if (compiler != nullptr) {
    Result<CompiledFilter> filter = compiler->Compile(ReaderPolicy(out.channel.child_end.get()));
    if (!filter.ok()) return filter.error();
    out.filter = std::move(*filter);
  }
  return out;
}

Result<Started> StartReader(Prepared prepared) {
  const CompiledFilter* filter = prepared.filter ? &*prepared.filter : nullptr;
  return ForkChild(std::move(prepared.channel), "reader", [&](int sock, bool parent_watched) {
    ReaderMain(sock, parent_watched, prepared.kernel, filter);
  });
}

}  // namespace quellor::reader
