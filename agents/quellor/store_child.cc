#include "agents/quellor/store_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/quellor/store_child_wire.h"
#include "core/os/os.h"
#include "core/os/subprocess.h"
#include "log/log.h"

namespace quellor {
namespace {

using store_child::FrameKind;
using Clock = std::chrono::steady_clock;

// The most log records taken from the child; it has no reason to write many.
constexpr int kMaxLogLines = 100;
// How long a child that was told to end may take before it is killed.
constexpr std::chrono::milliseconds kEndGrace(2000);

// Sends all of data. A peer that has gone is an error here, not SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendFrame(int fd, FrameKind kind, std::string_view payload) {
  return SendAll(fd, store_child::Frame(kind, payload));
}

// ---- the child --------------------------------------------------------------

// Reads exactly n bytes, waiting as long as it takes; false at the end of
// input or on an error.
bool RecvAll(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The level and message of one of the child's own log lines (written with an
// empty prefix: "yyyy/mm/dd hh:mm:ss [LEVEL] pid[N] message\n"). A line that
// does not read so is passed whole as a warning.
void SplitLogLine(std::string_view line, log::LogLevel* level, std::string_view* message) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  *level = log::LogLevel::kWarn;
  *message = line;
  const std::size_t open = line.find('[');
  const std::size_t close = open == std::string_view::npos ? open : line.find("] ", open);
  if (close == std::string_view::npos) return;
  const std::string_view name = line.substr(open + 1, close - open - 1);
  for (int l = static_cast<int>(log::LogLevel::kFatal); l <= static_cast<int>(log::LogLevel::kDebug); ++l) {
    if (log::LevelName(static_cast<log::LogLevel>(l)) != name) continue;
    line.remove_prefix(close + 2);
    if (line.starts_with("pid[")) {
      const std::size_t end = line.find("] ");
      if (end != std::string_view::npos) line.remove_prefix(end + 2);
    }
    *level = static_cast<log::LogLevel>(l);
    *message = line;
    return;
  }
}

// Sends the child's log records to the helper, which writes them.
class ForwardingSink : public log::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    log::LogLevel level = log::LogLevel::kWarn;
    std::string_view message;
    SplitLogLine(line, &level, &message);
    (void)SendFrame(kStoreChildChannelFd, FrameKind::kLogLine, store_child::EncodeLogLine(level, message));
  }
};

// Leaves open only the channel (moved to kStoreChildChannelFd) and the null
// device on standard input, output and error: the helper's pipes to its peer
// and anything else it holds are not the child's business.
Error KeepOnlyChannel(int channel) {
  if (channel != kStoreChildChannelFd && ::dup2(channel, kStoreChildChannelFd) < 0) {
    return SystemError("dup2", "channel", errno);
  }
  if (::close_range(kStoreChildChannelFd + 1, ~0U, 0) != 0) return SystemError("close_range", "", errno);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return SystemError("open", "/dev/null", errno);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fd != null && ::dup2(null, fd) < 0) return SystemError("dup2", "/dev/null", errno);
  }
  if (null > STDERR_FILENO) ::close(null);
  return Error();
}

[[noreturn]] void ChildMain(int channel, pid_t parent, const StoreChildOptions& options) {
  // Ends with the helper; a helper that is already gone needs no answer.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // Before anything else runs in this process.
  Error err = options.isolate ? options.isolate() : Error();
  if (Error kept = KeepOnlyChannel(channel)) {
    // The channel may still be where it was.
    (void)SendFrame(channel, FrameKind::kError, store_child::EncodeError(kept));
    ::_exit(1);
  }
  static ForwardingSink sink;
  log::SetLinePrefix("");
  log::SetLineSink(&sink);
  const int fd = kStoreChildChannelFd;

  std::unique_ptr<config::ParameterStoreClient> client;
  if (!err) {
    if (options.make_client) err = options.make_client(&client);
    if (!err && !client) err = Error("failed to create ssm client");
  }
  if (err) {
    (void)SendFrame(fd, FrameKind::kError, store_child::EncodeError(err));
    ::_exit(1);
  }
  if (!SendFrame(fd, FrameKind::kReady, "")) ::_exit(1);

  // One answer per request, until the helper closes the channel.
  for (;;) {
    std::string header(store_child::kFrameHeaderBytes, '\0');
    if (!RecvAll(fd, header.data(), header.size())) ::_exit(0);
    std::size_t length = 0;
    FrameKind kind{};
    if (store_child::DecodeHeader(header, &length, &kind) || kind != FrameKind::kRequest) ::_exit(1);
    std::string payload(length, '\0');
    config::GetParametersByPathRequest request;
    if (!RecvAll(fd, payload.data(), length) || store_child::DecodeRequest(payload, &request)) ::_exit(1);

    std::optional<config::ParametersPage> page;
    bool sent = false;
    if (Error call = client->GetParametersByPath(request, &page)) {
      sent = SendFrame(fd, FrameKind::kError, store_child::EncodeError(call));
    } else if (!page) {
      sent = SendFrame(fd, FrameKind::kNoPage, "");
    } else {
      sent = SendFrame(fd, FrameKind::kPage, store_child::EncodePage(*page));
    }
    if (!sent) ::_exit(1);
  }
}

// ---- the helper's side ------------------------------------------------------

std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

class StoreChildClient : public config::ParameterStoreClient {
 public:
  StoreChildClient(pid_t pid, os::UniqueFd channel, Clock::time_point deadline, const StoreChildOptions& options)
      : pid_(pid),
        channel_(std::move(channel)),
        deadline_(deadline),
        time_limit_(options.time_limit),
        limits_(options.limits) {}

  StoreChildClient(const StoreChildClient&) = delete;
  StoreChildClient& operator=(const StoreChildClient&) = delete;

  // Tells the child to end (its input ends) and reaps it.
  ~StoreChildClient() override {
    if (pid_ <= 0) return;
    ::shutdown(channel_.get(), SHUT_WR);
    // Whatever it still sends is dropped; its end closes when it exits.
    const Clock::time_point until = Clock::now() + kEndGrace;
    char buf[4096];
    while (WaitReadable(until)) {
      ssize_t n = ::recv(channel_.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    (void)Reap();
  }

  // Waits for the child's word that its client is made.
  Error AwaitReady() {
    FrameKind kind{};
    std::string payload;
    if (Error err = Await(&kind, &payload)) return err;
    if (kind == FrameKind::kReady && payload.empty()) return Error();
    if (kind == FrameKind::kError) return CarriedError(payload);
    return Fail(store_child::MalformedAnswer());
  }

  Error GetParametersByPath(const config::GetParametersByPathRequest& request,
                            std::optional<config::ParametersPage>* page) override {
    page->reset();
    if (failed_) return *failed_;
    if (!SendFrame(channel_.get(), FrameKind::kRequest, store_child::EncodeRequest(request))) return Fail(Ended());
    FrameKind kind{};
    std::string payload;
    if (Error err = Await(&kind, &payload)) return err;
    switch (kind) {
      case FrameKind::kError:
        return CarriedError(payload);
      case FrameKind::kNoPage:
        if (!payload.empty()) break;
        return Error();
      case FrameKind::kPage: {
        config::ParametersPage decoded;
        if (Error err = store_child::DecodePage(payload, limits_, request.Path, &decoded)) return Fail(std::move(err));
        *page = std::move(decoded);
        return Error();
      }
      default:
        break;
    }
    return Fail(store_child::MalformedAnswer());
  }

 private:
  // The error the child reports; the child itself stays usable.
  Error CarriedError(std::string_view payload) {
    Error carried;
    if (Error err = store_child::DecodeError(payload, &carried)) return Fail(std::move(err));
    return carried;
  }

  // Reads frames up to the next one that is not a log record; log records
  // are written to the log as they come.
  Error Await(FrameKind* kind, std::string* payload) {
    for (;;) {
      std::string header(store_child::kFrameHeaderBytes, '\0');
      if (Error err = ReadExact(header.data(), header.size())) return err;
      std::size_t length = 0;
      if (Error err = store_child::DecodeHeader(header, &length, kind)) return Fail(std::move(err));
      payload->assign(length, '\0');
      if (Error err = ReadExact(payload->data(), length)) return err;
      if (*kind != FrameKind::kLogLine) return Error();

      log::LogLevel level{};
      std::string message;
      if (++log_lines_ > kMaxLogLines) return Fail(store_child::MalformedAnswer());
      if (Error err = store_child::DecodeLogLine(*payload, &level, &message)) return Fail(std::move(err));
      log::Writeln(level, message);
    }
  }

  // Reads exactly n bytes before the deadline.
  Error ReadExact(char* buf, std::size_t n) {
    while (n > 0) {
      if (!WaitReadable(deadline_)) {
        return Fail(Error(fmt::format("parameter store: not read within {}", Duration(time_limit_))));
      }
      ssize_t got = ::recv(channel_.get(), buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Fail(Ended());
      buf += got;
      n -= static_cast<std::size_t>(got);
    }
    return Error();
  }

  // True when the channel has something to read (or has closed) before until.
  bool WaitReadable(Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{channel_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // let the read say what is wrong
    }
  }

  // The child broke off: how it ended. Only valid right before Fail.
  Error Ended() {
    ended_status_ = Reap();
    return Error(fmt::format("parameter store: the client process ended without an answer ({})",
                             ended_status_ ? os::DescribeWaitStatus(*ended_status_) : "status unknown"));
  }

  // Ends the child after a failure of its own and keeps err for later calls.
  Error Fail(Error err) {
    (void)Reap();
    failed_ = err;
    return err;
  }

  // Kills the child by its pid (a child that has already exited keeps its
  // status) and reaps it; its wait status, once.
  std::optional<int> Reap() {
    if (pid_ <= 0) return ended_status_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    channel_.reset();
    if (r < 0) return std::nullopt;
    return status;
  }

  pid_t pid_;
  os::UniqueFd channel_;
  Clock::time_point deadline_;
  std::chrono::milliseconds time_limit_;
  config::ParameterStoreLimits limits_;
  std::optional<Error> failed_;
  std::optional<int> ended_status_;
  int log_lines_ = 0;
};

Error StartFailure(std::string_view op, int errnum) {
  return Error(ErrorCode::kIo,
               fmt::format("parameter store: cannot start the client process: {}: {}", op, std::strerror(errnum)),
               errnum);
}

}  // namespace

Error NewStoreChildClient(const StoreChildOptions& options, std::unique_ptr<config::ParameterStoreClient>* client) {
  client->reset();
  const Clock::time_point deadline = Clock::now() + options.time_limit;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return StartFailure("socketpair", errno);
  os::UniqueFd mine(ends[0]);
  os::UniqueFd theirs(ends[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return StartFailure("fork", errno);
  if (pid == 0) ChildMain(theirs.get(), parent, options);
  theirs.reset();
  auto child = std::make_unique<StoreChildClient>(pid, std::move(mine), deadline, options);
  if (Error err = child->AwaitReady()) return err;  // the child is reaped with its client
  *client = std::move(child);
  return Error();
}

}  // namespace quellor
