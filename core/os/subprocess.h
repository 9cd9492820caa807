// A child process on pipes: started from a path (no shell, no PATH search)
// with its standard input and output, and optionally its standard error, on
// pipes that this process holds the other ends of.
//
//   Result<os::Subprocess> child = os::Subprocess::Spawn({"/usr/bin/prog", "-x"});
//   if (!child.ok()) return child.error();
//   os::WriteAll(child->input().get(), request);
//   child->CloseInput();
//   ... read child->output() ...
//   Result<int> status = child->Wait();
#ifndef QUELLOR_CORE_OS_SUBPROCESS_H_
#define QUELLOR_CORE_OS_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"

namespace quellor::os {

struct SpawnOptions {
  // Put the child's standard error on a pipe too; otherwise it shares ours.
  bool pipe_stderr = false;
  // The child's environment as "NAME=value" entries; ours when absent.
  std::optional<std::vector<std::string>> env;
};

class Subprocess {
 public:
  // Starts argv[0] with argv. The error names the program ("exec <path>: ...").
  static Result<Subprocess> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Closes our ends of the pipes and, unless the child was waited for, waits
  // for it: a few seconds, then it is killed.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // Our ends: the child's standard input, output and (with pipe_stderr) error.
  UniqueFd& input() { return in_; }
  UniqueFd& output() { return out_; }
  UniqueFd& error() { return err_; }
  void CloseInput() { in_.reset(); }

  // Waits for the child to end and returns its wait status (see waitpid(2)).
  // Once waited for, later calls return the same status.
  Result<int> Wait();
  // The same, but a child still running after grace is killed (SIGKILL).
  Result<int> WaitFor(std::chrono::milliseconds grace);

 private:
  Subprocess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

// A wait status in words: "exit status N", "killed by signal N".
std::string DescribeWaitStatus(int status);

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_SUBPROCESS_H_
