/*
 * Answers a few questions about /proc over a message socket, from a child process forked for that
 * purpose. PrepareReader makes the socket pair and compiles the filter, StartReader forks, and the
 * child confines itself and sends one Hello ahead of its replies. Serve then answers each request
 * in full before reading the next: a listing as batches of records closed by kEnd, a status as
 * kEnd alone, an opened file as kFile with its descriptor. A failed /proc call travels as an errno
 * in kEnd and serving goes on; a failed send ends the reader.
 */
#include "agents/quellor/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "agents/quellor/capabilities.h"
#include "agents/quellor/reader_wire.h"
#include "agents/quellor/syscall_policy.h"

namespace quellor::reader {
namespace {

// A path formatted from numbers only: "/proc/", the pid, a fixed tail.
class ProcPath {
 public:
  // For the own process no pid is put in, so the tail follows "/proc/" directly: pid 1 with
  // "ns/net" gives /proc/1/ns/net, kOwnProcess with "self/ns/net" gives /proc/self/ns/net. No
  // length is checked here: after "/proc/", up to 20 digits, a slash and the terminator, a tail
  // may take at most 36 of the 64 bytes.
  ProcPath(std::uint64_t pid, std::string_view tail) {
    Append("/proc/");
    if (pid != ps::kOwnProcess) {
      char* end = std::to_chars(buf_ + len_, buf_ + len_ + 20, pid).ptr;
      len_ = static_cast<std::size_t>(end - buf_);
      Append("/");
    }
    Append(tail);
  }
  const char* c_str() const { return buf_; }

 private:
  void Append(std::string_view s) {
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    buf_[len_] = '\0';
  }
  char buf_[64] = {};
  std::size_t len_ = 0;
};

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

  Error Add(std::span<const std::byte> a, std::span<const std::byte> b = {}) {
    // Both parts of a record are counted together, so that a record is never split between two
    // messages.
    if (buf_.size() + a.size() + b.size() > kMaxMessageBytes) {
      if (Error err = Flush()) return err;
    }
    buf_.insert(buf_.end(), a.begin(), a.end());
    buf_.insert(buf_.end(), b.begin(), b.end());
    ++count_;
    return Error();
  }

  // The caller must flush once more after its last Add, or the records still held are never sent.
  // An empty batch sends nothing, so a listing without records is just its kEnd.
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
    // Room for the header is kept at the front, because the count is known only when the batch is
    // flushed.
    buf_.assign(sizeof(ReplyHeader), std::byte{0});
    count_ = 0;
  }
  int sock_;
  ReplyKind kind_;
  std::vector<std::byte> buf_;
  std::uint32_t count_ = 0;
};

Error ListProcesses(int sock, const Limits& limits) {
  os::UniqueFd dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return SendEnd(sock, errno);
  Batch batch(sock, ReplyKind::kProcesses);
  std::size_t listed = 0;
  std::uint32_t flags = 0;
  Error send;
  Error walk = os::ForEachDirEntry(dir.get(), "/proc", [&](const char* name, unsigned char type) {
    if (send || flags != 0) return;
    std::uint64_t pid = 0;
    std::size_t len = 0;
    // At most 8 digits are read and the name must end right after them: "1234" gives 1234, while
    // "12a" and a name of nine digits stop at a character that is not the terminator and are
    // skipped.
    for (; name[len] >= '0' && name[len] <= '9' && len < 8; ++len) pid = pid * 10 + static_cast<std::uint64_t>(name[len] - '0');
    if (len == 0 || name[len] != '\0' || pid == 0 || pid > kMaxPid) return;
    struct stat st;
    if (type != DT_DIR && (type != DT_UNKNOWN || ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                           !S_ISDIR(st.st_mode))) {
      return;
    }
    // Tested before counting, so kFlagCut means that at least one more process was there: with a
    // limit of 3, three processes are listed uncut and a fourth sets the flag.
    if (listed == limits.max_processes) {
      flags = kFlagCut;
      return;
    }
    ++listed;
    ProcessRecord r{pid, 0};
    char path[32];
    char* end = std::to_chars(path, path + 20, pid).ptr;
    std::memcpy(end, "/ns/net", 8);
    // When the namespace cannot be queried, net_ns stays 0 and the process is still listed.
    if (::fstatat(dir.get(), path, &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) r.net_ns = st.st_ino;
    send = batch.Add(BytesOf(r));
  });
  if (send) return send;
  if (Error err = batch.Flush()) return err;
  // Records sent before the walk failed cannot be taken back; the flag tells this end from that of
  // a /proc that did not open.
  if (walk) return SendEnd(sock, walk.errnum() != 0 ? walk.errnum() : EIO, kFlagInListing);
  return SendEnd(sock, 0, flags);
}

Error StatNetNamespace(int sock, std::uint64_t pid) {
  // Here "self" is the reader, which fork left in the helper's network namespace, so the answer
  // holds for the helper too.
  ProcPath path(pid, pid == ps::kOwnProcess ? "self/ns/net" : "ns/net");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SendEnd(sock, errno);
  return SendEnd(sock, 0, 0, st.st_ino, st.st_mode);
}

Error DescriptorLinks(int sock, std::uint64_t pid, const Limits& limits) {
  ProcPath path(pid, "fd/");
  os::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return SendEnd(sock, errno);
  Batch batch(sock, ReplyKind::kLinks);
  std::size_t listed = 0;
  std::uint32_t flags = 0;
  Error send;
  char link[kMaxLinkBytes];
  Error walk = os::ForEachDirEntry(dir.get(), path.c_str(), [&](const char* name, unsigned char) {
    std::uint32_t fd;
    if (send || flags != 0 || !ps::ParseDescriptorName(name, &fd)) return;
    if (listed == limits.max_links) {
      flags = kFlagCut;
      return;
    }
    ++listed;
    const ssize_t n = ::readlinkat(dir.get(), name, link, sizeof link);
    // readlinkat adds no terminator and does not report a cut, so a full buffer may hold only part
    // of the target.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof link) return;  // closed meanwhile; or longer than any
    LinkRecord r{fd, static_cast<std::uint32_t>(n)};
    send = batch.Add(BytesOf(r), std::as_bytes(std::span<const char>(link, static_cast<std::size_t>(n))));
  });
  if (send) return send;
  if (Error err = batch.Flush()) return err;
  if (walk) return SendEnd(sock, walk.errnum() != 0 ? walk.errnum() : EIO, kFlagInListing);
  return SendEnd(sock, 0, flags);
}

Error OpenFile(int sock, std::uint64_t pid, ps::ProcFile which) {
  ProcPath path(pid, ps::ProcFileName(which));
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return SendEnd(sock, errno);
  ReplyHeader h;
  h.kind = static_cast<std::uint32_t>(ReplyKind::kFile);
  return SendMessage(sock, BytesOf(h), fd.get());
}

// Closes every descriptor but keep. Should the fallbacks of closing fail
// (no /proc and a descriptor limit past what is tried one by one), what
// may stay open is the helper's own: descriptors the reader never uses.
void CloseAllBut(int keep) {
  // With keep at 5 this closes 0 to 4, and the next call starts at 6. The reader's copy of the
  // helper's end of the pair goes too; were it left open, Serve would not see the pair end when
  // the helper closes its own.
  for (int fd = 0; fd < keep; ++fd) ::close(fd);
  (void)os::CloseDescriptorsFrom(keep + 1);
}

// The reader's confinement; the step that failed, with its errno. Its
// filter was compiled by the helper before the fork (filter is null where
// none is wanted): here it is loaded with one call, without libseccomp.
std::pair<Step, int> Confine(const KernelLayers& kernel, const CompiledFilter* filter) {
  if (Error err = KeepOnlyCapabilities(kServingCapabilities)) return {Step::kCapabilities, err.errnum()};
  if (kernel.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {Step::kNoNewPrivs, errno};
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return {Step::kNotDumpable, errno};
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return {Step::kNoCoreFiles, errno};
  // Loaded last, so that the policy need not allow the prctl and setrlimit calls above. Without
  // CAP_SYS_ADMIN, the kernel accepts a filter only once no_new_privs is set.
  if (filter != nullptr) {
    // Forked from a single thread, the reader has one thread.
    const FilterThreads threads = kernel.filter_thread_sync ? FilterThreads::kAll : FilterThreads::kCallingThread;
    if (Error err = LoadSyscallFilter(*filter, threads)) {
      return {Step::kSyscallFilter, err.errnum() != 0 ? err.errnum() : EINVAL};
    }
  }
  return {Step::kNone, 0};
}

[[noreturn]] void ReaderMain(int sock, pid_t parent, const KernelLayers& kernel, const CompiledFilter* filter) {
  Hello hello;
  // Ends with the helper, also when the helper is killed: the signal comes
  // when the parent ends, so a parent that ended before it was set is
  // caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) {
    hello.failed_step = static_cast<std::uint32_t>(Step::kParentGone);
    hello.errnum = ESRCH;
  } else {
    CloseAllBut(sock);
    auto [step, errnum] = Confine(kernel, filter);
    hello.failed_step = static_cast<std::uint32_t>(step);
    hello.errnum = errnum;
  }
  // A Hello that cannot be sent, or that names a failed step, ends the child before it reads a
  // request. _exit skips the exit handlers and the buffered output that fork copied from the
  // helper.
  if (SendMessage(sock, BytesOf(hello)) || hello.failed_step != 0) ::_exit(1);
  ::_exit(Serve(sock) ? 1 : 0);
}

}  // namespace

Error Serve(int sock, const Limits& limits) {
  // One byte more than a request, so that a message one byte too long shows its true length to
  // DecodeRequest; a longer one sets MSG_TRUNC.
  std::byte buf[sizeof(Request) + 1];
  for (;;) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(sock, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error();  // the pair has ended
    // No control buffer is given, so a request that brings a descriptor sets MSG_CTRUNC and is
    // refused as well.
    Result<Request> req = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0
                              ? Result<Request>(Error(ErrorCode::kInvalid, "request too long"))
                              : DecodeRequest(std::span<const std::byte>(buf, static_cast<std::size_t>(n)));
    Error sent;
    if (!req.ok()) {
      ReplyHeader h;
      h.kind = static_cast<std::uint32_t>(ReplyKind::kRefused);
      sent = SendMessage(sock, BytesOf(h));
    } else {
      // A new Op needs its case here: without one, sent stays empty and no reply goes out for the
      // request.
      switch (static_cast<Op>(req->op)) {
        case Op::kListProcesses: sent = ListProcesses(sock, limits); break;
        case Op::kStatNetNamespace: sent = StatNetNamespace(sock, req->pid); break;
        case Op::kDescriptorLinks: sent = DescriptorLinks(sock, req->pid, limits); break;
        case Op::kOpenFile: sent = OpenFile(sock, req->pid, static_cast<ps::ProcFile>(req->file)); break;
      }
    }
    if (sent) return sent;
  }
}

Result<Prepared> PrepareReader(const KernelLayers& kernel, const FilterCompiler* compiler) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return SystemError("socketpair", "reader", errno);
  Prepared out;
  out.helper_end = os::UniqueFd(ends[0]);
  out.reader_end = os::UniqueFd(ends[1]);
  out.kernel = kernel;
  if (compiler != nullptr) {
    // The policy names the reader's end by its number, so the pair has to exist first; fork keeps
    // the number.
    Result<CompiledFilter> filter = compiler->Compile(ReaderPolicy(out.reader_end.get()));
    if (!filter.ok()) return filter.error();
    out.filter = std::move(*filter);
  }
  return out;
}

Result<Started> StartReader(Prepared prepared) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return SystemError("fork", "reader", errno);
  if (pid == 0) {
    ReaderMain(prepared.reader_end.get(), parent, prepared.kernel,
               prepared.filter ? &*prepared.filter : nullptr);
  }
  // The helper's copy of the reader's end closes with prepared, so that receiving reports the end
  // of the pair once the reader is gone.
  return Started{std::move(prepared.helper_end), pid};
}

}  // namespace quellor::reader
