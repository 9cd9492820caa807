// Test support for the configuration library: a Config preset like the
// helper's, environment variables and files that clean up after themselves,
// and an in-memory parameter store.
#ifndef QUELLOR_CONFIG_CONFIG_TESTING_H_
#define QUELLOR_CONFIG_CONFIG_TESTING_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/os/environment.h"
#include "core/os/temp_dir_testing.h"

namespace quellor::config::testing {

// A parameter store that answers from a map of full parameter names to
// values, one page per path, and records the paths it was asked for.
class FakeStore : public ParameterStoreClient {
 public:
  std::map<std::string, std::string> parameters;
  Error fail;  // returned by every call when set
  std::vector<std::string> requested_paths;

  Error GetParametersByPath(const GetParametersByPathRequest& request,
                            std::optional<ParametersPage>* page) override {
    requested_paths.push_back(request.Path);
    if (fail) return fail;
    page->emplace();
    for (const auto& [name, value] : parameters) {
      if (name.starts_with(request.Path)) (*page)->Parameters.push_back(Parameter{name, value});
    }
    return Error();
  }
};

// A Config shaped like the helper's (the same options, the hidden license
// option) plus one text option "target", with its own environment prefix so
// that nothing in the test runner's environment leaks in. Parameter-store
// clients come from a FakeStore factory.
struct TestConfig {
  static constexpr const char* kPrefix = "QTEST";

  TestConfig() {
    cfg.Name = "quellor";
    cfg.Version = "1.8.407";
    cfg.Synopsis = "Harnwick's Process Helper.\n";
    cfg.EnvPrefix = kPrefix;
    cfg.newSsmClient = [this](std::unique_ptr<ParameterStoreClient>* client) {
      ++clients_made;
      if (client_error) return client_error;
      if (!client_gives_none) {
        auto fake = std::make_unique<FakeStore>();
        fake->parameters = store_parameters;
        fake->fail = store_error;
        store = fake.get();
        *client = std::move(fake);
      }
      return Error();
    };
    cfg.Init();
    cfg.hidden.emplace_back("license");
    license = cfg.flags->Bool("license", false, "Print the usage terms of this program");
    EXPECT_FALSE(cfg.flags->DefineText("target", &target, "A text option"));
  }

  // Runs every stage of Parse over one command line.
  Error Run(const std::vector<std::string>& args, InfoOutput* output) { return cfg.ParseStages(args, output); }

  Config cfg;
  bool* license = nullptr;
  std::string target;

  // Parameter-store client creation, as seen by the tests.
  int clients_made = 0;
  Error client_error;
  bool client_gives_none = false;
  std::map<std::string, std::string> store_parameters;
  Error store_error;
  FakeStore* store = nullptr;  // the client last made
};

// A fresh TestConfig per test (or per case, through Fresh), with environment
// variables and files that are removed afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& e : os::EnvironmentEntries()) {
      ASSERT_FALSE(e.starts_with(std::string(TestConfig::kPrefix) + "_")) << "stray variable " << e;
    }
  }

  void TearDown() override { ClearEnv(); }

  // A new Config; files and environment stay.
  void Fresh() { t = std::make_unique<TestConfig>(); }

  using Env = std::vector<std::pair<std::string, std::string>>;
  // Runs every stage of Parse over args on a new Config, with exactly the
  // test's variables env set.
  Error RunFresh(const std::vector<std::string>& args, const Env& env, InfoOutput* output) {
    ClearEnv();
    Fresh();
    for (const auto& [name, value] : env) Setenv(name, value);
    return t->Run(args, output);
  }

  // Sets an environment variable until ClearEnv or the end of the test.
  void Setenv(const std::string& name, const std::string& value) {
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
    env_set_.push_back(name);
  }
  void ClearEnv() {
    for (const std::string& name : env_set_) ::unsetenv(name.c_str());
    env_set_.clear();
  }

  // Writes a file in this test's directory; returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) { return dir_.WriteFile(name, content); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  std::unique_ptr<TestConfig> t = std::make_unique<TestConfig>();

 private:
  os::testing::TempDir dir_;
  std::vector<std::string> env_set_;
};

}  // namespace quellor::config::testing

#endif  // QUELLOR_CONFIG_CONFIG_TESTING_H_
