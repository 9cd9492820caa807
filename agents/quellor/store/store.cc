#include "agents/quellor/store/store.h"

#include <poll.h>
#include <signal.h>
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

#include "agents/quellor/store/main.h"
#include "agents/quellor/store/wire.h"
#include "core/os/io.h"
#include "core/os/os.h"
#include "core/os/subprocess.h"
#include "log/log.h"

namespace quellor {
namespace {

using store_child::FrameKind;
using store_child::SendFrame;
using Clock = std::chrono::steady_clock;

// The most log records taken from the child; it has no reason to write many.
constexpr int kMaxLogRecords = 100;
// How long a child that was told to end may take before it is killed.
constexpr std::chrono::milliseconds kEndGrace(2000);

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
      if (os::Receive(channel_.get(), buf, sizeof buf, 0) <= 0) break;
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
      if (*kind != FrameKind::kLogRecord) return Error();

      log::LogLevel level{};
      std::string message;
      if (++log_records_ > kMaxLogRecords) return Fail(store_child::MalformedAnswer());
      if (Error err = store_child::DecodeLogRecord(*payload, &level, &message)) return Fail(std::move(err));
      // Written as this process's own record: its prefix, time and pid.
      log::Writeln(level, message);
    }
  }

  // Reads exactly n bytes before the deadline.
  Error ReadExact(char* buf, std::size_t n) {
    while (n > 0) {
      if (!WaitReadable(deadline_)) {
        return Fail(Error(fmt::format("parameter store: not read within {}", Duration(time_limit_))));
      }
      const ssize_t got = os::Receive(channel_.get(), buf, n, 0);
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
    const pid_t r = os::RetryInterrupted([&] { return ::waitpid(pid_, &status, 0); });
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
  int log_records_ = 0;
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
  if (pid == 0) StoreChildMain(theirs.get(), parent, options);
  theirs.reset();
  auto child = std::make_unique<StoreChildClient>(pid, std::move(mine), deadline, options);
  if (Error err = child->AwaitReady()) return err;  // the child is reaped with its client
  *client = std::move(child);
  return Error();
}

}  // namespace quellor
