// The credential chain end to end: each case makes one parameter-store call
// through the whole chain against the loopback fake of the services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paramstore/ssm_client.h"
#include "core/os/temp_dir_testing.h"
#include "tests/e2e/fake_services.h"

namespace quellor::paramstore {
namespace {

using config::OptionMap;
using testing::FakeServices;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using Vars = std::map<std::string, std::string>;

// Each case makes one parameter-store call through the whole chain against
// the fake services, which issue temporary keys per source ("ASIACONTAINER",
// "ASIAIMDS", "ASIASTS") and check the call's signature.
class CredentialChainTest : public ::testing::Test {
 protected:
  // Get() resets the shared fake, so nothing an earlier test set survives into this one. The
  // single parameter /x/k is what Call reads under the prefix "/x" and expects back as the option
  // k = "v".
  CredentialChainTest() : fake_(FakeServices::Get()) { fake_.Set({{"params", {{"/x/k", "v"}}}}); }

  // The settings every case starts from: no credentials, no metadata service.
  Vars Base() const {
    // HOME is this test's own temporary directory, so the default .aws files of whoever runs the
    // tests stay out of play. Cases add their variables with insert, which keeps an existing
    // entry: a case that needs another value for one of these four must assign or erase it.
    return {{"HOME", home_.path()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_REGION", "us-east-1"},
            {"AWS_ENDPOINT_URL_SSM", fake_.url()}};
  }

  // An empty error means success. An empty key means that no correctly signed parameter-store call
  // is in the log.
  struct Outcome {
    std::string error;
    std::string key;  // the access key id the parameter store saw
    Json log;
  };

  // Runs one read of "/x" with exactly the variables in env and gathers what both sides saw: the
  // client's error and the fake's log. The options are a copy, so the changes below end with the
  // call; they also replace any retry delays and time-outs the caller set.
  Outcome Call(const Vars& env, SsmClientOptions options = SsmClientOptions()) {
    // The metadata service is either off or the loopback fake.
    auto disabled = env.find("AWS_EC2_METADATA_DISABLED");
    // The prefix compared below ends in the colon before the port, so a host name that merely
    // begins with the loopback digits does not pass.
    auto endpoint = env.find("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    // A missing AWS_EC2_METADATA_DISABLED counts as "on", so a case that erases it must also point
    // the endpoint at the fake.
    const bool safe = (disabled != env.end() && disabled->second == "true") ||
                      (endpoint != env.end() && endpoint->second.starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(safe);
    // EXPECT_TRUE only records the failure and goes on, so this return is what keeps the client
    // from being created. The text is not empty, so the caller's check for success fails too.
    if (!safe) return Outcome{.error = "the test could reach the real metadata service", .key = "", .log = Json()};
    options.retry.base_delay = std::chrono::milliseconds(10);
    options.credentials.retry.base_delay = std::chrono::milliseconds(10);
    // The production time-outs (one second for the metadata service) are
    // made for a service that answers at once; a busy machine may keep the
    // fake from answering that fast. No case here waits for a time-out, so
    // they only guard against a hang.
    for (HttpOptions* http : {&options.http, &options.credentials.metadata, &options.credentials.container,
                              &options.credentials.sts}) {
      // The parameter store and the three credential sources each have their own HTTP settings;
      // one left out would keep its production time-out.
      http->connect_timeout = http->total_timeout = std::chrono::seconds(60);
    }
    Outcome r;
    OptionMap map;
    Error err = testing::ReadThroughClient(env, options, "/x", &map);
    r.error = err.message();
    // Taken after failures too, because cases also check which requests were or were not made
    // before the error.
    r.log = fake_.Log();
    // Only a call whose signature the fake accepted gives a key; with several, the last one wins.
    // A refused call leaves the key empty, so an expected key prefix also proves that the
    // signature was right.
    for (const Json& e : r.log) {
      if (e["kind"] == "ssm" && e["signed"] == true) r.key = e["key"];
    }
    // An Error converts to true when it holds a failure. On success the option must have arrived
    // as well: an empty answer without an error does not pass.
    if (!err) {
      EXPECT_EQ(map, (OptionMap{{"k", "v"}}));
    }
    return r;
  }

  // Shared by all tests of the binary and not owned here, unlike home_, which is new for each
  // test.
  FakeServices& fake_;
  os::testing::TempDir home_;
};

// The files hold a bad pair under the default profile and the good pair under the named ones, so
// the outcome tells which entry the chain picked.
TEST_F(CredentialChainTest, StaticKeysFromEnvironmentAndFiles) {
  const std::string good = std::string("aws_access_key_id = ") + FakeServices::kAccessKey +
                           "\naws_secret_access_key = " + FakeServices::kSecretKey + "\n";
  const std::string bad = "aws_access_key_id = AKIDBAD\naws_secret_access_key = bad\n";
  // With this file alone the default profile leads to UnrecognizedClientException. The case
  // "environment before the files" names the same file and still succeeds, which shows that the
  // environment wins.
  const std::string credentials = home_.WriteFile("credentials", "[default]\n" + bad + "[other]\n" + good);
  // The config file writes the section as "[profile third]" where the credentials file has a bare
  // "[other]"; AWS_PROFILE holds just the name for both.
  const std::string config = home_.WriteFile("config", "[profile third]\n" + good);
  struct Case {
    std::string name;
    Vars vars;
    std::string error;  // start of the error, "" for success
  };
  // Half a key pair must stop the chain with an error of its own instead of falling through to the
  // next source.
  const Case cases[] = {
      {"environment",
       {{"AWS_ACCESS_KEY_ID", FakeServices::kAccessKey}, {"AWS_SECRET_ACCESS_KEY", FakeServices::kSecretKey}},
       ""},
      {"environment before the files",
       {{"AWS_ACCESS_KEY_ID", FakeServices::kAccessKey},
        {"AWS_SECRET_ACCESS_KEY", FakeServices::kSecretKey},
        {"AWS_SHARED_CREDENTIALS_FILE", credentials}},
       ""},
      {"half a key pair in the environment",
       {{"AWS_ACCESS_KEY_ID", FakeServices::kAccessKey}},
       "ssm GetParametersByPath: incomplete credentials in the environment: secret access key missing"},
      {"the default profile of the credentials file",
       {{"AWS_SHARED_CREDENTIALS_FILE", credentials}},
       "ssm GetParametersByPath: UnrecognizedClientException"},
      {"a named profile of the credentials file",
       {{"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_PROFILE", "other"}},
       ""},
      {"a named profile of the config file",
       {{"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "third"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars env = Base();
    env.insert(c.vars.begin(), c.vars.end());
    Outcome r = Call(env);
    EXPECT_THAT(r.error, StartsWith(c.error));
    if (c.error.empty()) {
      EXPECT_EQ(r.key, FakeServices::kAccessKey);
    }
    // The secret must stay out of the message whichever way the case ends.
    EXPECT_THAT(r.error, Not(HasSubstr(FakeServices::kSecretKey)));
  }
}

// The default profile names eu-west-1 as a decoy. Only a client that follows AWS_PROFILE to
// ap-south-1 signs for the region the fake is told to expect.
TEST_F(CredentialChainTest, RegionFromTheProfile) {
  const std::string config =
      home_.WriteFile("config", "[default]\nregion = eu-west-1\n[profile p]\nregion = ap-south-1\n");
  fake_.Set({{"region", "ap-south-1"}});
  Vars env = Base();
  // Base names a region in the environment; it has to go so that the profile is the only place
  // left to take one from.
  env.erase("AWS_REGION");
  env["AWS_CONFIG_FILE"] = config;
  env["AWS_PROFILE"] = "p";
  env["AWS_ACCESS_KEY_ID"] = FakeServices::kAccessKey;
  env["AWS_SECRET_ACCESS_KEY"] = FakeServices::kSecretKey;
  EXPECT_EQ(Call(env).error, "");  // the fake checks the region in the signature
}

TEST_F(CredentialChainTest, ContainerCredentials) {
  const std::string full = fake_.url() + "/container/creds";
  // The file ends in a newline but the fake is given the bare token, so the newline must be gone
  // before the token becomes a header value.
  const std::string token_file = home_.WriteFile("token", "container-secret-token\n");
  struct Case {
    std::string name;
    Vars vars;
    std::string error;
    bool requested;  // whether the endpoint was asked at all
  };
  // "token file before token" pairs a good file with a wrong variable, so it succeeds only if the
  // file wins. The last three cases must fail before any request to the endpoint. The foreign host
  // is an address reserved for documentation, so even a wrongly sent request would reach no real
  // service.
  const Case cases[] = {
      {"full URI with a token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret-token"}},
       "",
       true},
      {"token file before token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
       "",
       true},
      {"relative URI",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/container/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret-token"}},
       "",
       true},
      {"a refused token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}},
       "ssm GetParametersByPath: container credentials: " + full + ": HTTP 401: authorization token refused",
       true},
      {"a token that would add a header",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "t\r\nX-Injected: yes"}},
       "ssm GetParametersByPath: container credentials: authorization token holds a line break",
       false},
      // Plain http only to loopback and the container hosts; nothing else is
      // contacted.
      {"plain http to another host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "ssm GetParametersByPath: container credentials: http://192.0.2.1/creds is neither https nor a loopback or "
       "container host address",
       false},
      {"a missing token file",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home_.path() + "/none"}},
       "ssm GetParametersByPath: container credentials: token file " + home_.path() + "/none does not exist",
       false},
  };
  fake_.Set({{"container_token", "container-secret-token"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the requests of earlier cases would still be in the log, and a case that
    // expects no container request would find one.
    fake_.Reset();
    fake_.Set({{"container_token", "container-secret-token"}, {"params", {{"/x/k", "v"}}}});
    Vars env = Base();
    env.insert(c.vars.begin(), c.vars.end());
    SsmClientOptions options;
    // The base that a relative URI is joined to: with "/container/creds" it gives the same address
    // as the full URI.
    options.credentials.container_base = fake_.url();
    Outcome r = Call(env, options);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_THAT(r.key, StartsWith("ASIACONTAINER"));
    }
    bool requested = false;
    // One container entry anywhere in the log is enough; the number of requests is not checked.
    for (const Json& e : r.log) requested |= e["kind"] == "container";
    EXPECT_EQ(requested, c.requested);
    EXPECT_THAT(r.error, Not(HasSubstr("container-secret-token")));
  }
}

TEST_F(CredentialChainTest, InstanceMetadata) {
  struct Case {
    std::string name;
    Json imds;  // fake settings
    bool region_from_imds;
    std::string error;
    std::vector<std::string> requests;  // metadata requests, in order
    bool with_token;
  };
  // The whole exchange in order: session token, region, role name, then the keys of that role. The
  // cases pick from it by index, so {all[0], all[2], all[3]} is the exchange without the region
  // request.
  const std::vector<std::string> all = {"/latest/api/token", "/latest/meta-data/placement/region",
                                        "/latest/meta-data/iam/security-credentials/",
                                        "/latest/meta-data/iam/security-credentials/fake-role"};
  // The two refusals of a session token differ: after 404 the client carries on without one, after
  // 403 it asks nothing more. An empty role ends the exchange after the role list, since there is
  // no name to ask keys for.
  const Case cases[] = {
      {"session token first, region and role from the service", Json::object(), true, "", all, true},
      {"a service without session tokens", {{"token_status", 404}, {"require_token", false}}, true, "", all, false},
      {"region from the environment, credentials from the service",
       Json::object(),
       false,
       "",
       {all[0], all[2], all[3]},
       true},
      {"an instance without a role",
       {{"role", ""}},
       false,
       "ssm GetParametersByPath: no credentials found: looked in the environment, profile default of ",
       {all[0], all[2]},
       true},
      {"the service turned off by the instance",
       {{"token_status", 403}},
       false,
       "ssm GetParametersByPath: no credentials found: ",
       {all[0]},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reset();
    fake_.Set({{"region", "eu-west-2"}, {"imds", c.imds}, {"params", {{"/x/k", "v"}}}});
    Vars env = Base();
    env.erase("AWS_EC2_METADATA_DISABLED");
    // The trailing slash tests the joining of the address: the log is compared with "/latest/...",
    // so a doubled slash would fail the case.
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake_.url() + "/";
    if (c.region_from_imds) {
      env.erase("AWS_REGION");
    } else {
      // Base's us-east-1 would not match the region the fake now expects in the signature.
      env["AWS_REGION"] = "eu-west-2";
    }
    Outcome r = Call(env);
    // An empty expected error is a prefix of any message, so a success case rests on the key check
    // below, which needs a signed call.
    EXPECT_THAT(r.error, StartsWith(c.error));
    if (c.error.empty()) {
      EXPECT_THAT(r.key, StartsWith("ASIAIMDS"));
    }
    std::vector<std::string> requests;
    for (const Json& e : r.log) {
      if (e["kind"] != "imds") continue;
      requests.push_back(e["path"]);
      // The request that fetches the session token cannot carry one yet, so it is exempt. Each
      // later one must carry it, or must lack it when the service issued none.
      if (e["path"] != "/latest/api/token") {
        EXPECT_EQ(e["token"].is_string(), c.with_token) << e.dump();
      }
    }
    EXPECT_EQ(requests, c.requests);
  }
}

TEST_F(CredentialChainTest, MetadataServiceOffMeansNoRequest) {
  Vars env = Base();
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake_.url();  // set, but off
  Outcome r = Call(env);
  EXPECT_THAT(r.error, HasSubstr("instance metadata (disabled)"));
  // No keys were found, so the parameter store was not called either: the log holds no entry of
  // any kind.
  EXPECT_TRUE(r.log.empty()) << r.log.dump();
}

// The tokens and their files all have "jwt" in their names or contents, so the single check at the
// end of the loop keeps both token text and file names out of the errors.
TEST_F(CredentialChainTest, WebIdentity) {
  const std::string token_file = home_.WriteFile("jwt", "fake-jwt\n");
  const std::string wrong_file = home_.WriteFile("wrong-jwt", "other-jwt");
  const std::string config = home_.WriteFile(
      "config", "[profile wi]\nweb_identity_token_file = " + token_file + "\nrole_arn = arn:aws:iam::1:role/r\n");
  struct Case {
    std::string name;
    Vars vars;
    std::string error;
  };
  const Case cases[] = {
      {"from the environment",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/reader"},
        {"AWS_ROLE_SESSION_NAME", "agent session"}},
       ""},
      {"from the profile", {{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "wi"}}, ""},
      {"a token the service refuses",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", wrong_file}, {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/reader"}},
       "ssm GetParametersByPath: web identity: AssumeRoleWithWebIdentity: InvalidIdentityToken: Couldn't retrieve "
       "verification key from your identity provider"},
      {"no role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file}},
       "ssm GetParametersByPath: web identity: a token file is set but no role ARN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reset();
    fake_.Set({{"params", {{"/x/k", "v"}}}});
    Vars env = Base();
    // Sends the token exchange to the fake; without it the client would turn to the public STS
    // service.
    env["AWS_ENDPOINT_URL_STS"] = fake_.url();
    env.insert(c.vars.begin(), c.vars.end());
    Outcome r = Call(env);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_THAT(r.key, StartsWith("ASIASTS"));
      for (const Json& e : r.log) {
        if (e["kind"] == "sts") {
          EXPECT_EQ(e["version"], "2011-06-15");
          EXPECT_TRUE(e["token_ok"].get<bool>());
          // The space in the session name must survive the encoding of the request. The other
          // success case sets no name, so there is nothing to compare.
          if (c.vars.count("AWS_ROLE_SESSION_NAME")) {
            EXPECT_EQ(e["session"], "agent session");
          }
        }
      }
    }
    EXPECT_THAT(r.error, Not(HasSubstr("jwt")));
  }
}

}  // namespace
}  // namespace quellor::paramstore
