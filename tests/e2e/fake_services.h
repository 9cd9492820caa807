// The loopback fake of the cloud services (tests/e2e/fake_ssm.py) as a child
// process, driven through its command pipe, for the tests of the
// parameter-store client against real connections.
#ifndef QUELLOR_TESTS_E2E_FAKE_SERVICES_H_
#define QUELLOR_TESTS_E2E_FAKE_SERVICES_H_

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_map.h"
#include "config/paramstore/ssm_client.h"
#include "core/error.h"
#include "core/os/subprocess.h"

namespace quellor::paramstore::testing {

// The fake services on 127.0.0.1.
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
  // The next line of the fake's output, without its newline.
  Error ReadLine(std::string* line);

  std::optional<os::Subprocess> child_;
  std::string buffered_;
  int port_ = 0;
  std::string scheme_ = "http";
};

// Creates a client from the settings in env and reads the prefix list
// through it into *options.
Error ReadThroughClient(const std::map<std::string, std::string>& env, const SsmClientOptions& client_options,
                        std::string_view prefixes, config::OptionMap* options);

}  // namespace quellor::paramstore::testing

#endif  // QUELLOR_TESTS_E2E_FAKE_SERVICES_H_
