/*
 * Runs a program with pipes on its standard streams and collects its wait status. Spawn hands one
 * end of each pipe to posix_spawn and gives the other ends to the returned object. Wait and
 * WaitFor share pid_ and status_: the first successful wait stores the status, and later calls
 * answer from it without asking the kernel. The destructor goes through WaitFor for a child not
 * yet waited for.
 */
#include "core/os/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/os/io.h"

extern char** environ;

namespace quellor::os {
namespace {

// A pipe whose two ends close on exec; the child's end is moved onto its
// standard descriptor by posix_spawn, which clears the flag there.
Error MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", "", errno);
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return Error();
}

// The pointers borrow from strings, which must stay alive and unchanged while they are used; the
// null entry ends the list, as exec requires.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Subprocess> Subprocess::Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Error(ErrorCode::kInvalid, "exec: no program");
  // The child's ends are locals, closed on every return: a child_out left open here would keep
  // readers of out from ever seeing the end.
  UniqueFd child_in, in, out, child_out, err, child_err;
  if (Error e = MakePipe(&child_in, &in)) return e;
  if (Error e = MakePipe(&out, &child_out)) return e;
  if (options.pipe_stderr) {
    if (Error e = MakePipe(&err, &child_err)) return e;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  if (options.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, child_err.get(), STDERR_FILENO);
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> env;
  if (options.env) env = CStrings(*options.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                         options.env ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, so rc is used and not errno.
  if (rc != 0) return SystemError("exec", argv[0], rc);
  return Subprocess(pid, std::move(in), std::move(out), std::move(err));
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  // Keeps the moved-from object's destructor from waiting for a child that now belongs to this
  // one.
  other.pid_ = -1;
}

Subprocess::~Subprocess() {
  // Closed before the wait, as members are destroyed only after this body: a child blocked reading
  // its input sees the end, and one blocked writing fails, so either can finish within the five
  // seconds.
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) (void)WaitFor(std::chrono::seconds(5));
}

Result<int> Subprocess::Wait() {
  // A collected pid may be reused by the system, so it is not waited for twice.
  if (status_) return *status_;
  if (pid_ <= 0) return Error(ErrorCode::kInvalid, "wait: no child");
  int status = 0;
  if (RetryInterrupted([&] { return ::waitpid(pid_, &status, 0); }) != pid_) {
    return SystemError("wait", std::to_string(pid_), errno);
  }
  status_ = status;
  return status;
}

Result<int> Subprocess::WaitFor(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return Error(ErrorCode::kInvalid, "wait: no child");
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t r = RetryInterrupted([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (r == pid_) {
      status_ = status;
      return status;
    }
    if (r < 0) return SystemError("wait", std::to_string(pid_), errno);
    // Tested after waitpid, so even a grace of zero collects a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);  // our own child, by its pid
  // Collects the killed child. One that ended just before the kill keeps its pid until this wait,
  // and its own exit status is returned.
  return Wait();
}

// On Linux, 0x0300 gives "exit status 3" and 9 gives "killed by signal 9".
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace quellor::os
