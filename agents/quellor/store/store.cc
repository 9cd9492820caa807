#include "agents/quellor/store/store.h"

#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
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

#include "agents/quellor/sandbox/capabilities.h"
#include "agents/quellor/sandbox/confined_child.h"
#include "agents/quellor/sandbox/sandbox.h"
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
    Result<Frame> frame = Await();
    if (!frame.ok()) return frame.error();
    if (frame->kind == FrameKind::kReady && frame->payload.empty()) return Error();
    if (frame->kind == FrameKind::kError) return Carried(frame->payload);
    return Fail(store_child::MalformedAnswer());
  }

  Error GetParametersByPath(const config::GetParametersByPathRequest& request,
                            std::optional<config::ParametersPage>* page) override {
    page->reset();
    if (failed_) return *failed_;
    if (!SendFrame(channel_.get(), FrameKind::kRequest, store_child::EncodeRequest(request))) return Fail(Ended());
    Result<Frame> frame = Await();
    if (!frame.ok()) return frame.error();
    switch (frame->kind) {
      case FrameKind::kError:
        return Carried(frame->payload);
      case FrameKind::kNoPage:
        if (!frame->payload.empty()) break;
        return Error();
      case FrameKind::kPage: {
        Result<config::ParametersPage> decoded = store_child::DecodePage(frame->payload, limits_, request.Path);
        if (!decoded.ok()) return Fail(decoded.error());
        *page = std::move(*decoded);
        return Error();
      }
      default:
        break;
    }
    return Fail(store_child::MalformedAnswer());
  }

 private:
  // One frame as it came.
  struct Frame {
    FrameKind kind{};
    std::string payload;
  };

  // The error the child reports; the child itself stays usable.
  Error Carried(std::string_view payload) {
    Result<store_child::CarriedError> carried = store_child::DecodeError(payload);
    if (!carried.ok()) return Fail(carried.error());
    return carried->error;
  }

  // Reads frames up to the next one that is not a log record; log records
  // are written to the log as they come.
  Result<Frame> Await() {
    for (;;) {
      std::string header(store_child::kFrameHeaderBytes, '\0');
      if (Error err = ReadExact(header.data(), header.size())) return err;
      Result<store_child::FrameHeader> h = store_child::DecodeHeader(header);
      if (!h.ok()) return Fail(h.error());
      Frame frame{.kind = h->kind, .payload = std::string(h->payload_length, '\0')};
      if (Error err = ReadExact(frame.payload.data(), frame.payload.size())) return err;
      if (frame.kind != FrameKind::kLogRecord) return frame;

      if (++log_records_ > kMaxLogRecords) return Fail(store_child::MalformedAnswer());
      Result<store_child::LogRecord> record = store_child::DecodeLogRecord(frame.payload);
      if (!record.ok()) return Fail(record.error());
      // Written as this process's own record: its prefix, time and pid.
      log::Writeln(record->level, record->message);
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
  Result<ChildChannel> channel = MakeChildChannel(SOCK_STREAM, "parameter store");
  if (!channel.ok()) return StartFailure("socketpair", channel.error().errnum());
  Result<ForkedChild> forked = ForkChild(std::move(*channel), "parameter store", [&](int fd, bool parent_watched) {
    StoreChildMain(fd, parent_watched, options);
  });
  if (!forked.ok()) return StartFailure("fork", forked.error().errnum());
  auto child = std::make_unique<StoreChildClient>(forked->pid, std::move(forked->channel), deadline, options);
  if (Error err = child->AwaitReady()) return err;  // the child is reaped with its client
  *client = std::move(child);
  return Error();
}

Result<std::vector<SandboxLayer>> EnterStoreChildSandbox() {
  // Started through the dynamic loader, the process has its base in the
  // auxiliary vector; a static executable has none and loads nothing.
  const bool loads_libraries = ::getauxval(AT_BASE) != 0;
  return EnterSandbox(StoreChildPolicy(loads_libraries), KernelLayers::Probe(), kStoreChildCapabilities, FilterShape::kTree);
}

}  // namespace quellor
