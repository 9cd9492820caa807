#include "tools/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "core/format.h"
#include <string_view>

extern char** environ;

namespace quellor::peer {
namespace {

constexpr std::size_t kLogKeep = 64 * 1024;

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

Helper::Helper(pid_t pid, int in_fd, int out_fd, int err_fd, bool forward_log)
    : pid_(pid), in_fd_(in_fd), input_(in_fd, "helper input"), dec_(&output_), enc_(&input_) {
  output_.out_fd = out_fd;
  output_.err_fd = err_fd;
  output_.forward = forward_log;
}

Error Helper::Start(const std::string& path, const std::vector<std::string>& args, std::unique_ptr<Helper>* out,
                    bool forward_log) {
  int in[2], outp[2], errp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return SystemError("pipe", "helper input", errno);
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return SystemError("pipe", "helper output", e);
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(outp[0]), ::close(outp[1]);
    return SystemError("pipe", "helper log", e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outp[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errp[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]), ::close(outp[1]), ::close(errp[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(outp[0]), ::close(errp[0]);
    return SystemError("exec", path, rc);
  }
  out->reset(new Helper(pid, in[1], outp[0], errp[0], forward_log));
  return Error();
}

Helper::~Helper() {
  Finish();
  CloseFd(&output_.out_fd);
  CloseFd(&output_.err_fd);
}

Error Helper::Send(const types::Quellor& request) {
  if (in_fd_ < 0) return Error("helper input is closed");
  Error err = enc_.EncodeInterface(request);
  // A write that fails means the helper no longer reads: it has ended.
  return err ? Gone(err) : err;
}

Error Helper::Version(types::GetVersionResponse* answer) {
  types::Quellor request;
  request.Set(types::GetVersionArgs{});
  if (Error err = Send(request)) return err;
  return Receive(answer);
}

Error Helper::ProcessBindings(const types::GetProcessBindingsArgs& args, types::GetProcessBindingsResponse* answer) {
  types::Quellor request;
  request.Set(args);
  if (Error err = Send(request)) return err;
  return Receive(answer);
}

Error Helper::Ended(const Error& err) {
  // Only when the helper's output has ended is the helper gone; otherwise
  // the exchange failed for a reason of its own.
  return dec_.InputEnded() ? Gone(err) : err;
}

Error Helper::Gone(const Error& err) {
  Error status = Finish();
  std::string fatal = FatalLine(output_.log);
  if (status && !fatal.empty()) return Error(fmt::format("the helper refused to start ({}): {}", status, fatal));
  if (status) return Error(fmt::format("the helper ended without answering ({})", status));
  return Error(fmt::format("the helper ended without answering: {}", err));
}

Error Helper::Finish() {
  CloseFd(&in_fd_);
  if (Error err = Wait()) return err;
  if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0) {
    return Error(fmt::format("exit status {}", WEXITSTATUS(status_)));
  }
  if (WIFSIGNALED(status_)) return Error(fmt::format("killed by signal {}", WTERMSIG(status_)));
  return Error();
}

Error Helper::Wait() {
  if (waited_) return Error();
  // Take in what is left of its log, and throw away answers nobody asked
  // for (a helper blocked on a full output pipe would never end); both
  // pipes end when the helper does.
  while (output_.err_fd >= 0 || output_.out_fd >= 0) {
    pollfd fds[2] = {{output_.out_fd, POLLIN, 0}, {output_.err_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        CloseFd(i == 0 ? &output_.out_fd : &output_.err_fd);
      } else if (i == 1) {
        output_.TakeLog(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (;;) {
    pid_t r = ::waitpid(pid_, &status_, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return SystemError("wait", "helper", errno);
  }
  waited_ = true;
  return Error();
}

void Helper::Output::TakeLog(const char* data, std::size_t n) {
  log.append(data, n);
  if (log.size() > 2 * kLogKeep) log.erase(0, log.size() - kLogKeep);
  while (forward && n > 0) {
    ssize_t w = ::write(STDERR_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

Result<std::size_t> Helper::Output::Read(std::uint8_t* buf, std::size_t n) {
  if (out_fd < 0) return std::size_t{0};  // the helper has been waited for
  for (;;) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int nfds = err_fd >= 0 ? 2 : 1;
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", "helper output", errno);
    }
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char tmp[4096];
      ssize_t r = ::read(err_fd, tmp, sizeof tmp);
      if (r > 0) {
        TakeLog(tmp, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(err_fd);
        err_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out_fd, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      return SystemError("read", "helper output", errno);
    }
  }
}

}  // namespace quellor::peer
