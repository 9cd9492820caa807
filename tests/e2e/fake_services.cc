/*
 * Launches a Python script as a child process and talks to it in lines of JSON: a command goes to
 * its input, and one line comes back from its output. Start must come first, since the script's
 * opening line carries the port that the URL is built from. Command then pairs one write with one
 * ReadLine, and Reset, Set and Log are built on it. Bytes read past a line's end wait in buffered_
 * for the next read.
 */
#include "tests/e2e/fake_services.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "config/parameter_store.h"
#include "core/os/io.h"

#ifndef QUELLOR_FAKE_SSM
#error "QUELLOR_FAKE_SSM must name tests/e2e/fake_ssm.py"
#endif

namespace quellor::paramstore::testing {
namespace {

// Nothing in these tests may reach the instance metadata service: it is off
// for this process and its children unless a test points it at the fake.
// Requests to the loopback fakes go straight there, never through a proxy.
bool IsolateFromTheNetwork() {
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  // A fake that died must show as an error, not end the test.
  signal(SIGPIPE, SIG_IGN);
  return setenv("AWS_EC2_METADATA_DISABLED", "true", 1) == 0;
}
// Being a namespace-scope initializer, this changes the environment during static initialization,
// before a test body can spawn a child that inherits it.
[[maybe_unused]] const bool kIsolated = IsolateFromTheNetwork();

constexpr std::chrono::seconds kLineTimeout(20);

}  // namespace

Error FakeServices::ReadLine(std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
  for (;;) {
    // Buffered text is searched before polling, because poll cannot see bytes that an earlier read
    // already took from the pipe.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return Error();
    }
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait. The cast truncates: with 0.6 ms left the count is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("fake services: no line in time");
    pollfd p{child_->output().get(), POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the deadline check decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = os::Read(child_->output().get(), buf, sizeof buf);
    if (n <= 0) return Error("fake services: output ended");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Error FakeServices::Start(const std::vector<std::string>& args, std::unique_ptr<FakeServices>* fake) {
  auto f = std::make_unique<FakeServices>();
  std::vector<std::string> argv = {"/usr/bin/python3", QUELLOR_FAKE_SSM};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!args.empty() && args[0] == "--tls") f->scheme_ = "https";
  Result<os::Subprocess> child = os::Subprocess::Spawn(argv);
  if (!child.ok()) return WithContext(child.error(), "fake services did not start");
  f->child_.emplace(std::move(*child));
  std::string line;
  if (Error err = f->ReadLine(&line)) return WithContext(err, "fake services did not start");
  nlohmann::json first = nlohmann::json::parse(line, nullptr, false);
  // Unparsable text gives a discarded value, not an exception, so is_object() catches it; a
  // missing port reads as null and fails the integer test.
  if (!first.is_object() || !first["port"].is_number_integer()) return Error("fake services: bad first line " + line);
  f->port_ = first["port"].get<int>();
  *fake = std::move(f);
  return Error();
}

FakeServices& FakeServices::Get() {
  static FakeServices* shared = [] {
    std::unique_ptr<FakeServices> f;
    if (Error err = Start({}, &f)) {
      ADD_FAILURE() << err.message();
      // A failed start leaves a childless object in place, so later calls neither retry nor reset,
      // and Command reports the failure in each test that uses it.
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
  os::WriteAll(child_->input().get(), command.dump() + "\n");
  std::string line;
  if (Error err = ReadLine(&line)) {
    ADD_FAILURE() << err.message();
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

Error ReadThroughClient(const std::map<std::string, std::string>& env, const SsmClientOptions& client_options,
                        std::string_view prefixes, config::OptionMap* options) {
  std::unique_ptr<config::ParameterStoreClient> client;
  if (Error err = NewSsmClient(Environment(env), client_options, &client)) return err;
  return config::readParameterStore(client.get(), prefixes, options);
}

}  // namespace quellor::paramstore::testing
