// Test support for the parameter-store client: child processes for the
// Python helpers, and the loopback fake of the cloud services
// (tests/e2e/fake_ssm.py) driven through its command pipe.
#ifndef QUELLOR_CONFIG_TESTING_UTIL_H_
#define QUELLOR_CONFIG_TESTING_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"

namespace quellor::config::testing {

// A child process with pipes on its standard input and output; its standard
// error is the test's. The destructor closes its input and reaps it, killing
// it (by its pid) if it does not end within a few seconds.
class ChildProcess {
 public:
  static Error Start(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child);
  ~ChildProcess();

  Error Write(std::string_view data);
  // Reads up to and without the next newline.
  Error ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the child closes its output.
  Error ReadAll(std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void CloseInput();
  // Waits for the child to end; its exit status, or -1.
  int Wait();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Runs argv with input on its standard input and returns its output.
Error RunProcess(const std::vector<std::string>& argv, std::string_view input, std::string* output,
                 int* status = nullptr);

// The fake services on 127.0.0.1, one per test binary.
class FakeServices {
 public:
  // The fake shared by the tests of one binary, over plain HTTP: started
  // once, reset on every call.
  static FakeServices& Get();
  // A fake of one's own; `args` go to the script (e.g. "--tls", cert, key).
  static Error Start(const std::vector<std::string>& args, std::unique_ptr<FakeServices>* fake);

  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // Sends one command; fails the calling test when the fake refuses it.
  nlohmann::json Command(nlohmann::json command);
  void Reset() { Command({{"cmd", "reset"}}); }
  void Set(nlohmann::json settings);
  // The requests seen so far, oldest first.
  nlohmann::json Log();

  // The long-term key pair that the fake accepts.
  static constexpr const char* kAccessKey = "AKIDFAKEEXAMPLE";
  static constexpr const char* kSecretKey = "fake/Secret+Key0123456789abcdefEXAMPLE";

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string scheme_ = "http";
};

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file under the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0600) const;

 private:
  std::string path_;
};

}  // namespace quellor::config::testing

#endif  // QUELLOR_CONFIG_TESTING_UTIL_H_
