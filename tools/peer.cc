/*
 * Runs a helper process on pipes and trades encoded requests and answers with it. A request goes
 * through enc_ to the helper's input; an answer comes through dec_, which draws its bytes from
 * Output::Read, and that call gathers the log while it waits. When the helper has ended, the error
 * goes through Gone, Finish and Describe, which add its end status and last FATAL line. Finish
 * closes the input before it waits, so no request can follow it.
 */
#include "tools/peer.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "core/format.h"
#include "core/os/io.h"

namespace quellor::peer {
namespace {

constexpr std::size_t kLogKeep = 64 * 1024;

// Resets the descriptor to -1, so a second call does nothing and cannot close a number that has
// been reused.
void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// The last line of log that carries the FATAL level tag, or empty.
std::string FatalLine(const std::string& log) {
  std::size_t at = log.rfind("[FATAL]");
  if (at == std::string::npos) return "";
  std::size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = log.find('\n', at);
  return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

// The output and log descriptors are released to output_, which closes them from then on, while
// the input stays with child_ and input_ only borrows it. dec_ and enc_ point at members of this
// object, so it must stay at one address.
Helper::Helper(os::Subprocess child, bool forward_log)
    : child_(std::move(child)), input_(child_.input().get(), "helper input"), dec_(&output_), enc_(&input_) {
  output_.out_fd = child_.output().release();
  output_.err_fd = child_.error().release();
  output_.forward = forward_log;
}

Result<std::unique_ptr<Helper>> Helper::Start(const std::string& path, const std::vector<std::string>& args,
                                              bool forward_log) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<os::Subprocess> child = os::Subprocess::Spawn(argv, {.pipe_stderr = true, .env = std::nullopt});
  if (!child.ok()) return child.error();
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Helper>(new Helper(std::move(*child), forward_log));
}

Helper::~Helper() {
  Finish();
  CloseFd(&output_.out_fd);
  CloseFd(&output_.err_fd);
}

Error Helper::Send(const types::Quellor& request) {
  if (!child_.input().valid()) return Error("helper input is closed");
  Error err = enc_.EncodeInterface(request);
  // A write that fails means the helper no longer reads: it has ended.
  return err ? Gone(err) : err;
}

// Takes the next answer in the stream as its own, so answers to earlier Send calls must have been
// received first.
Result<types::GetVersionResponse> Helper::Version() {
  types::Quellor request;
  request.Set(types::GetVersionArgs{});
  types::GetVersionResponse answer;
  if (Error err = Send(request)) return err;
  if (Error err = Receive(&answer)) return err;
  return answer;
}

Result<types::GetProcessBindingsResponse> Helper::ProcessBindings(const types::GetProcessBindingsArgs& args) {
  types::Quellor request;
  request.Set(args);
  types::GetProcessBindingsResponse answer;
  if (Error err = Send(request)) return err;
  if (Error err = Receive(&answer)) return err;
  return answer;
}

Error Helper::Ended(const Error& err) {
  // Only when the helper's output has ended is the helper gone; otherwise
  // the exchange failed for a reason of its own.
  return dec_.InputEnded() ? Gone(err) : err;
}

// Finish comes first because it drains the rest of the log, where the FATAL line may still be.
// After a clean exit with status 0 there is no bad status to tell, so the exchange's own error is
// used.
Error Helper::Gone(const Error& err) {
  Error status = Finish();
  if (status) return Describe(status, "the helper ended without answering");
  return Error(fmt::format("the helper ended without answering: {}", err));
}

Error Helper::Close() {
  Error status = Finish();
  return status ? Describe(status, "the helper ended badly") : status;
}

Error Helper::Describe(const Error& status, std::string_view otherwise) const {
  std::string fatal = FatalLine(output_.log);
  if (!fatal.empty()) return Error(fmt::format("the helper refused to start ({}): {}", status, fatal));
  return Error(fmt::format("{} ({})", otherwise, status));
}

// Closing the input tells the helper that no more requests come; waiting before that could block
// both sides. May be called again: the status is kept and gives the same result.
Error Helper::Finish() {
  child_.CloseInput();
  if (Error err = Wait()) return err;
  const int status = *status_;
  if ((WIFEXITED(status) && WEXITSTATUS(status) != 0) || WIFSIGNALED(status)) {
    return Error(os::DescribeWaitStatus(status));
  }
  return Error();
}

Error Helper::Wait() {
  if (status_) return Error();
  // Take in what is left of its log, and throw away answers nobody asked
  // for (a helper blocked on a full output pipe would never end); both
  // pipes end when the helper does.
  while (output_.err_fd >= 0 || output_.out_fd >= 0) {
    // poll passes over a negative descriptor and leaves its revents 0, so a pipe already closed
    // needs no special case.
    pollfd fds[2] = {{output_.out_fd, POLLIN, 0}, {output_.err_fd, POLLIN, 0}};
    if (os::RetryInterrupted([&] { return ::poll(fds, 2, -1); }) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: a pipe whose writer is gone and which is empty may report that without
      // POLLIN.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = os::Read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // End of input and a read error both close the pipe, so the loop comes to its end.
        CloseFd(i == 0 ? &output_.out_fd : &output_.err_fd);
      } else if (i == 1) {
        output_.TakeLog(buf, static_cast<std::size_t>(n));
      }
    }
  }
  Result<int> status = child_.Wait();
  if (!status.ok()) return SystemError("wait", "helper", status.error().errnum());
  status_ = *status;
  return Error();
}

void Helper::Output::TakeLog(const char* data, std::size_t n) {
  log.append(data, n);
  // Cut only past 128 KiB, and then back to the last 64 KiB, so most reads move no text. The cut
  // may fall inside a line.
  if (log.size() > 2 * kLogKeep) log.erase(0, log.size() - kLogKeep);
  if (forward) os::WriteAll(STDERR_FILENO, std::string_view(data, n));
}

Result<std::size_t> Helper::Output::Read(std::uint8_t* buf, std::size_t n) {
  // Zero means end of input to the decoder. Without this, poll would wait without limit on a
  // descriptor of -1.
  if (out_fd < 0) return std::size_t{0};  // the helper has been waited for
  for (;;) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // The log comes second in the array so that a count of 1 leaves it out once it is closed.
    int nfds = err_fd >= 0 ? 2 : 1;
    const int rc = os::RetryInterrupted([&] { return ::poll(fds, static_cast<nfds_t>(nfds), -1); });
    if (rc < 0) return SystemError("poll", "helper output", errno);
    // The log is drained even while an answer is awaited, since a helper blocked on a full log
    // pipe would never write one. If only the log was ready, the loop polls again.
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char tmp[4096];
      const ssize_t r = os::Read(err_fd, tmp, sizeof tmp);
      if (r > 0) {
        TakeLog(tmp, static_cast<std::size_t>(r));
      } else {
        ::close(err_fd);
        err_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = os::Read(out_fd, buf, n);
      // A result of 0 is the end of the output; the descriptor stays open for Wait to close.
      if (r >= 0) return static_cast<std::size_t>(r);
      return SystemError("read", "helper output", errno);
    }
  }
}

}  // namespace quellor::peer
