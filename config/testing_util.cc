/*
 * Gives tests child processes, a Python fake of the services and temporary directories.
 * ChildProcess talks to a child over two pipes: RunProcess uses it for one input and one output,
 * while FakeServices keeps a child running and exchanges one JSON line per command and reply.
 * FakeServices::Get shares one fake within the process and resets it at each call, so its users
 * must not run in parallel. Environment changes made at start-up are inherited by the children.
 */
#include "config/testing_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef QUELLOR_FAKE_SSM
#error "QUELLOR_FAKE_SSM must name tests/e2e/fake_ssm.py"
#endif

namespace quellor::config::testing {
namespace {

// Nothing in these tests may reach the instance metadata service: it is off
// for this process and its children unless a test points it at the fake.
// Requests to the loopback fakes go straight there, never through a proxy.
bool IsolateFromTheNetwork() {
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  return setenv("AWS_EC2_METADATA_DISABLED", "true", 1) == 0;
}
// Exists only so that its initializer runs during static initialization, before a test body can
// start a child. Nothing reads it, hence maybe_unused.
[[maybe_unused]] const bool kIsolated = IsolateFromTheNetwork();

}  // namespace

// argv must not be empty, and argv[0] must be a path, since execv does not search PATH. A program
// that cannot be run is no error here; it shows later as ended output and exit status 127.
Error ChildProcess::Start(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) {
  int in[2];
  int out[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the copies made by dup2 stay open as 0
  // and 1. Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0) return SystemError("pipe", "", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return SystemError("pipe", "", errno);
  }
  // Built before fork, because a child forked from a process with threads should not allocate
  // memory before exec. The pointers refer to argv's strings, which outlive the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return SystemError("fork", argv[0], errno);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    // _exit skips the exit handlers and the stdio buffers inherited from the test process, which
    // would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must drop the child's ends: with out[1] still open here, reading would never reach
  // the end of the output.
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);  // a child that died must show as an error, not end the test
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  *child = std::move(c);
  return Error();
}

// Closing the input first lets a child that reads to the end finish by itself. It gets about 5
// seconds (100 waits of 50 ms), then SIGKILL; the last waitpid collects it so that no zombie
// remains.
ChildProcess::~ChildProcess() {
  CloseInput();
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

// A pipe may take only part of the data, so the loop drops what was written and goes on with the
// rest.
Error ChildProcess::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", "child input", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  // The steady clock keeps the limit right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line already received is
    // returned even when no time is left. One read may bring several lines: from "a\nb" this call
    // returns "a" and leaves "b" for the next.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return Error();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("child: no line in time");
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line is not returned; it stays in the buffer, where ReadAll can still
    // fetch it.
    if (n <= 0) return Error("child: output ended");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Starts with what ReadLine left over, then reads until the child's output is closed. On an error,
// out holds what had arrived so far.
Error ChildProcess::ReadAll(std::string* out, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  *out = std::move(buffered_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  buffered_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("child: output did not end in time");
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", "child output", errno);
    if (n == 0) return Error();
    out->append(buf, static_cast<size_t>(n));
  }
}

// The -1 makes repeated calls harmless, which Wait and the destructor rely on; closing the old
// number twice could hit a descriptor opened since.
void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Closes the input first, as a child waiting for its end would otherwise never exit. Returns -1
// for a child ended by a signal or already collected. Clearing pid_ keeps the destructor from
// waiting again.
int ChildProcess::Wait() {
  CloseInput();
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Error RunProcess(const std::vector<std::string>& argv, std::string_view input, std::string* output, int* status) {
  std::unique_ptr<ChildProcess> child;
  if (Error err = ChildProcess::Start(argv, &child)) return err;
  // Feed the input from a thread so that a large output cannot block it.
  Error write_err;
  std::thread writer([&] {
    write_err = child->Write(input);
    child->CloseInput();
  });
  Error read_err = child->ReadAll(output);
  // The join must come before Wait and before write_err is read, since the thread uses the child's
  // input and sets that error.
  writer.join();
  int rc = child->Wait();
  if (status != nullptr) *status = rc;
  if (read_err) return read_err;
  if (write_err) return write_err;
  // A caller that passes status judges the exit code itself; without it, a nonzero code becomes an
  // error.
  if (status == nullptr && rc != 0) return Error(argv[0] + " exited with status " + std::to_string(rc));
  return Error();
}

Error FakeServices::Start(const std::vector<std::string>& args, std::unique_ptr<FakeServices>* fake) {
  auto f = std::make_unique<FakeServices>();
  std::vector<std::string> argv = {"/usr/bin/python3", QUELLOR_FAKE_SSM};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the first argument is looked at, so "--tls" must come first for the scheme to match.
  if (!args.empty() && args[0] == "--tls") f->scheme_ = "https";
  std::string line;
  Error err = ChildProcess::Start(argv, &f->child_);
  // The fake reports its port as JSON on its first line, so the port is known once Start returns.
  if (!err) err = f->child_->ReadLine(&line);
  if (err) return Error("fake services did not start: " + err.message());
  nlohmann::json first = nlohmann::json::parse(line, nullptr, false);
  // On an object, a missing "port" is inserted as null by operator[], which then fails the integer
  // test.
  if (!first.is_object() || !first["port"].is_number_integer()) return Error("fake services: bad first line " + line);
  f->port_ = first["port"].get<int>();
  *fake = std::move(f);
  return Error();
}

FakeServices& FakeServices::Get() {
  // The lambda runs once. After a failed start it leaves an object without a child, so later calls
  // skip Reset and Command reports the failure. The shared object is never deleted.
  static FakeServices* shared = [] {
    std::unique_ptr<FakeServices> f;
    if (Error err = Start({}, &f)) {
      ADD_FAILURE() << err.message();
      return new FakeServices();
    }
    return f.release();
  }();
  if (shared->child_) shared->Reset();
  return *shared;
}

nlohmann::json FakeServices::Command(nlohmann::json command) {
  if (!child_) {
    ADD_FAILURE() << "fake services not running";
    return nlohmann::json::object();
  }
  std::string line;
  // dump() escapes line feeds inside strings, so a command always takes one line. Failures are
  // recorded in the test and give an empty object, not an exception.
  Error err = child_->Write(command.dump() + "\n");
  if (!err) err = child_->ReadLine(&line);
  if (err) {
    ADD_FAILURE() << "fake services: " << err.message();
    return nlohmann::json::object();
  }
  nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
  EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << line;
  return reply;
}

void FakeServices::Set(nlohmann::json settings) {
  settings["cmd"] = "set";
  Command(std::move(settings));
}

nlohmann::json FakeServices::Log() { return Command({{"cmd", "log"}}).value("log", nlohmann::json::array()); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quellor-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  // mkdtemp has replaced the X's in pattern itself, so the path can be taken only after the call.
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for file system errors, which would end the
  // process from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Replaces an existing file and creates missing parents, so "a/b.txt" also makes the directory a.
std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, so the content is written out before the mode changes and
    // the path is returned.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Set explicitly because the mode of a newly created file depends on the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

}  // namespace quellor::config::testing
