// The parameter-store client against real connections: the loopback fake of
// the services, over HTTP and HTTPS.
#include "config/paramstore/ssm_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "config/parameter_store.h"
#include "core/os/subprocess.h"
#include "core/os/temp_dir_testing.h"
#include "tests/e2e/fake_services.h"

namespace quellor::paramstore {
namespace {

using config::OptionMap;
using config::ParameterStoreClient;
using testing::FakeServices;
using testing::ReadThroughClient;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Short pauses between retries keep the tests fast; the time-outs only
// guard against a hang (a busy machine may keep the fake from answering
// quickly).
SsmClientOptions FastOptions() {
  // Callers may tighten single fields of the result, as the time-out and body-size tests do.
  SsmClientOptions o;
  o.retry.base_delay = std::chrono::milliseconds(10);
  o.retry.max_delay = std::chrono::milliseconds(50);
  o.http.connect_timeout = o.http.total_timeout = std::chrono::seconds(60);
  return o;
}

class SsmClientTest : public ::testing::Test {
 protected:
  // Get() also resets the fake, so each test starts with an empty log and sets its own parameters.
  SsmClientTest() : fake_(FakeServices::Get()) {}

  // A complete set of working settings, with static keys so that no other credential source is
  // needed. Tests return a copy and change or erase single entries to provoke one failure.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.path()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_REGION", "us-east-1"},
            {"AWS_ENDPOINT_URL_SSM", fake_.url()},
            {"AWS_ACCESS_KEY_ID", FakeServices::kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", FakeServices::kSecretKey}};
  }

  Error Read(const std::map<std::string, std::string>& env, std::string_view prefixes, OptionMap* options,
             const SsmClientOptions& client_options = FastOptions()) {
    return ReadThroughClient(env, client_options, prefixes, options);
  }

  // The parameter-store calls the fake saw: path and token.
  std::vector<std::pair<std::string, std::string>> Calls() {
    // Besides listing the calls, this checks that each was correctly signed and asked for
    // decryption, so it suits only tests that use valid keys. A first page has no token in the log
    // and is listed with "".
    std::vector<std::pair<std::string, std::string>> calls;
    for (const Json& e : fake_.Log()) {
      if (e["kind"] != "ssm") continue;
      calls.emplace_back(e["path"].get<std::string>(), e["token"].is_string() ? e["token"].get<std::string>() : "");
      EXPECT_TRUE(e["signed"].get<bool>()) << e.dump();
      EXPECT_EQ(e["decrypt"], true);
    }
    return calls;
  }

  FakeServices& fake_;
  os::testing::TempDir home_;
};

TEST_F(SsmClientTest, ReadsEveryPageWithSignedRequests) {
  Json params = Json::object();
  // Starting at 100 gives every name three digits, so text order and number order agree. With ten
  // to a page, the 25 options come as 10, 10 and 5, which makes the three calls expected below.
  for (int i = 0; i < 25; ++i) params["/prod/agent/opt" + std::to_string(100 + i)] = "value" + std::to_string(i);
  // Neither of these two may appear: one lies a level deeper than the path, the other beside it.
  // The exact count of 25 catches both.
  params["/prod/agent/deep/x"] = "not listed without Recursive";
  params["/prod/other"] = "elsewhere";
  fake_.Set({{"params", params}, {"page_size", 10}});

  OptionMap options;
  ASSERT_EQ(Read(Env(), "/prod/agent", &options).message(), "");
  EXPECT_EQ(options.size(), 25u);
  EXPECT_EQ(options["opt100"], "value0");
  EXPECT_EQ(options["opt124"], "value24");
  using CallList = std::vector<std::pair<std::string, std::string>>;
  // The prefix was given without a trailing slash, yet the path is sent with one. Each token names
  // where the next page starts.
  EXPECT_EQ(Calls(), (CallList{{"/prod/agent/", ""}, {"/prod/agent/", "page-10"}, {"/prod/agent/", "page-20"}}));
  // Only Path, WithDecryption and, after the first page, NextToken are sent.
  Json log = fake_.Log();
  // The log is in order of arrival, so entry 0 is the first page. The field lists are arrays and
  // compare in order, here alphabetical.
  EXPECT_EQ(log[0]["fields"], Json({"Path", "WithDecryption"}));
  EXPECT_EQ(log[1]["fields"], Json({"NextToken", "Path", "WithDecryption"}));
}

// The list ends in a comma, and the empty entry after it is read as the path "/", which is where h
// comes from. version is in both /a/ and /b/ and keeps the "true" of the first.
TEST_F(SsmClientTest, PrefixesInOrderFirstWins) {
  fake_.Set({{"params", {{"/a/version", "true"}, {"/b/version", "false"}, {"/b/help", "true"}, {"/h", "x"}}}});
  OptionMap options;
  ASSERT_EQ(Read(Env(), "/a/,/b,", &options).message(), "");
  EXPECT_EQ(options, (OptionMap{{"version", "true"}, {"help", "true"}, {"h", "x"}}));
  using CallList = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Calls(), (CallList{{"/a/", ""}, {"/b/", ""}, {"/", ""}}));
}

// The first answer hands out the token "again" and the second answer repeats it. A client that
// followed it blindly would loop for good; this one stops after two calls and keeps all 15 options
// without an error.
TEST_F(SsmClientTest, RepeatedNextTokenEndsThePath) {
  Json params = Json::object();
  for (int i = 0; i < 15; ++i) params["/r/o" + std::to_string(i)] = "v";
  fake_.Set({{"params", params}, {"behaviors", {{"/r/", "repeat-token"}}}});
  OptionMap options;
  ASSERT_EQ(Read(Env(), "/r", &options).message(), "");
  EXPECT_EQ(options.size(), 15u);
  using CallList = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Calls(), (CallList{{"/r/", ""}, {"/r/", "again"}}));
}

TEST_F(SsmClientTest, PathsInUtf8Only) {
  // The two bytes c3 a9 are one accented letter in UTF-8; the lone byte e9 further down is the
  // same letter in Latin-1 and not valid UTF-8.
  fake_.Set({{"params", {{"/caf\xc3\xa9/k", "v"}}}});
  OptionMap options;
  ASSERT_EQ(Read(Env(), "/caf\xc3\xa9", &options).message(), "");
  EXPECT_EQ(options, (OptionMap{{"k", "v"}}));
  // A path that is not UTF-8 is refused, not sent altered.
  EXPECT_EQ(Read(Env(), "/caf\xe9", &options).message(), "ssm GetParametersByPath: path is not valid UTF-8");
  // Only the first read reached the service: the refused path was never sent.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(SsmClientTest, AbsentEntriesNamesAndValues) {
  fake_.Set({{"behaviors", {{"/n/", "null-entries"}}}});
  OptionMap options;
  ASSERT_EQ(Read(Env(), "/n", &options).message(), "");
  // A parameter without a value becomes an option with an empty string. The comparison is exact,
  // so nothing else in that answer may turn into an option.
  EXPECT_EQ(options, (OptionMap{{"novalue", ""}, {"help", "true"}}));
}

// Each failure of the service is one clear error, with the service's own
// type and message where it gave them, and ends the reading.
TEST_F(SsmClientTest, ServiceFailures) {
  struct Case {
    std::string behavior;
    std::string error;  // expected start of the error ("" for success)
    size_t calls;       // calls for the failing path, retries included
  };
  // Refusals and unreadable answers end at the first call, while a closed connection or a 503 is
  // tried three times. Expected texts stop where a run-dependent part begins, such as the request
  // id or the port.
  const Case cases[] = {
      {"deny",
       "ssm GetParametersByPath: AccessDeniedException: User: arn:aws:iam::123456789012:user/fake is not authorized "
       "to perform: ssm:GetParametersByPath on resource: arn:aws:ssm:us-east-1:123456789012:parameter/x/ because no "
       "identity-based policy allows the ssm:GetParametersByPath action (HTTP 400, request id fake-",
       1},
      {"invalid", "ssm GetParametersByPath: ValidationException: 1 validation error detected", 1},
      {"garbage", "ssm GetParametersByPath: malformed answer (HTTP 200, 28 bytes)", 1},
      {"empty", "unexpected EOF", 1},
      {"close", "ssm GetParametersByPath: POST http://127.0.0.1:", 3},
      {"error503-always", "ssm GetParametersByPath: service error (HTTP 503)", 3},
      {"throttle-once", "", 2},
      {"error500-once", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behavior);
    fake_.Reset();
    // Both paths hold an option k. After a recovered failure the value of /x/ must win over the
    // later "v"; after a lasting one the second path must not be asked at all.
    fake_.Set({{"params", {{"/x/k", "parameter-value-1"}, {"/later/k", "v"}}}, {"behaviors", {{"/x/", c.behavior}}}});
    OptionMap options;
    Error err = Read(Env(), "/x,/later", &options);
    if (c.error.empty()) {
      EXPECT_EQ(err.message(), "");
      EXPECT_EQ(options, (OptionMap{{"k", "parameter-value-1"}}));
      continue;
    }
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(err.message(), Not(HasSubstr("garbage")));  // answer bodies stay out
    EXPECT_THAT(err.message(), Not(HasSubstr(FakeServices::kSecretKey)));
    // The error has to fit on one line, even where the service supplied part of the text.
    EXPECT_THAT(err.message(), Not(HasSubstr("\n")));
    size_t calls = 0;
    for (const auto& [path, token] : Calls()) {
      EXPECT_EQ(path, "/x/") << "no later path is read";
      ++calls;
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(SsmClientTest, ClosedConnectionsAreRetriedThenReported) {
  fake_.Set({{"behaviors", {{"/x/", "close"}}}});
  OptionMap options;
  Error err = Read(Env(), "/x", &options);
  EXPECT_THAT(err.message(), HasSubstr("(after 3 attempts)"));
  // With a single attempt allowed, the message must not speak of attempts at all.
  std::map<std::string, std::string> env = Env();
  env["AWS_MAX_ATTEMPTS"] = "1";
  // Clears the three calls of the first read, so that the count at the end covers the second read
  // alone. The behaviour is set again afterwards for that read.
  fake_.Reset();
  fake_.Set({{"behaviors", {{"/x/", "close"}}}});
  err = Read(env, "/x", &options);
  EXPECT_THAT(err.message(), Not(HasSubstr("attempts")));
  EXPECT_EQ(Calls().size(), 1u);
}

// A service that takes the connection and never answers: the call ends at
// its time-out, and a time-out is not retried. The listener never accepts,
// so every connection the client made still waits in its queue afterwards.
TEST_F(SsmClientTest, AHangingServiceTimesOutWithoutRetries) {
  // The port in addr stays zero, so the kernel picks a free one at bind and getsockname reads it
  // back.
  os::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections for a listening socket without an accept, so the client can
  // connect and send its request, then waits for an answer that does not come.
  ASSERT_EQ(listen(listener.get(), 16), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::map<std::string, std::string> env = Env();
  env["AWS_ENDPOINT_URL_SSM"] = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  SsmClientOptions o = FastOptions();
  // Replaces the 60 seconds of FastOptions, since this test does wait for the time-out to expire.
  o.http.total_timeout = std::chrono::milliseconds(1000);
  OptionMap options;
  EXPECT_THAT(Read(env, "/x", &options, o).message(), HasSubstr("timed out"));

  // Without this, accept4 would block once the queue is empty; now it fails and ends the loop.
  ASSERT_EQ(fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
  int connections = 0;
  for (;;) {
    // The accepted socket is non-blocking too, so a connection that carried no data fails the
    // check below instead of hanging the test.
    os::UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c.valid()) break;
    ++connections;
    char head[5] = {};
    EXPECT_EQ(recv(c.get(), head, sizeof head, 0), 5);  // the request was sent
    EXPECT_EQ(std::string(head, 5), "POST ");
  }
  // A retry would have opened a second connection.
  EXPECT_EQ(connections, 1);
}

TEST_F(SsmClientTest, OversizedAnswerIsRefused) {
  Json params = Json::object();
  // The values alone come to 10 * 200 = 2000 bytes, twice the limit set below, before any names or
  // JSON around them.
  for (int i = 0; i < 10; ++i) params["/big/o" + std::to_string(i)] = std::string(200, 'v');
  fake_.Set({{"params", params}});
  SsmClientOptions o = FastOptions();
  o.http.max_body_bytes = 1000;
  OptionMap options;
  EXPECT_THAT(Read(Env(), "/big", &options, o).message(), HasSubstr("answer larger than 1000 bytes"));
}

TEST_F(SsmClientTest, WrongOrUnknownKeys) {
  // Adds a temporary key whose secret and session token the fake checks together. The cases then
  // get one part wrong at a time: the secret, the key id, the session token, and last none.
  fake_.Set({{"keys", {{"ASIATEMPORARY", {"temporary-secret", "the-session-token"}}}}, {"params", {{"/x/k", "v"}}}});
  struct Case {
    std::string key, secret, token, error;
  };
  const Case cases[] = {
      {FakeServices::kAccessKey, "wrong-secret", "",
       "ssm GetParametersByPath: InvalidSignatureException: The request signature we calculated does not match the "
       "signature you provided."},
      {"AKIDUNKNOWN", "whatever-secret", "",
       "ssm GetParametersByPath: UnrecognizedClientException: The security token included in the request is invalid."},
      {"ASIATEMPORARY", "temporary-secret", "not-the-session-token",
       "ssm GetParametersByPath: UnrecognizedClientException"},
      {"ASIATEMPORARY", "temporary-secret", "the-session-token", ""},
  };
  for (const Case& c : cases) {
    // The trace names the key and token but leaves out the secret.
    SCOPED_TRACE(c.key + " " + c.token);
    std::map<std::string, std::string> env = Env();
    env["AWS_ACCESS_KEY_ID"] = c.key;
    env["AWS_SECRET_ACCESS_KEY"] = c.secret;
    env["AWS_SESSION_TOKEN"] = c.token;
    OptionMap options;
    Error err = Read(env, "/x", &options);
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), Not(HasSubstr(c.secret)));
      // Every string contains the empty one, so without this guard the check would fail for cases
      // that have no token.
      if (!c.token.empty()) {
        EXPECT_THAT(err.message(), Not(HasSubstr(c.token)));
      }
    }
  }
}

TEST_F(SsmClientTest, NothingListensThere) {
  // A port that was just free: the connection is refused, retried, reported.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Nothing ever listened on this socket, and closing it frees the port number, so a connection
  // there is refused at once. Unlike a time-out, a refusal is retried.
  close(s);
  std::map<std::string, std::string> env = Env();
  env["AWS_ENDPOINT_URL_SSM"] = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  OptionMap options;
  Error err = Read(env, "/x", &options);
  EXPECT_THAT(err.message(), HasSubstr("ssm GetParametersByPath: POST http://127.0.0.1:"));
  EXPECT_THAT(err.message(), HasSubstr("(after 3 attempts)"));
}

// These settings are rejected while the client is being created, so the errors lack the "ssm
// GetParametersByPath:" prefix that failures of a call carry.
TEST_F(SsmClientTest, SettingsThatStopTheClientEarly) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> change;
    std::string error;
  };
  const Case cases[] = {
      {"invalid region", {{"AWS_REGION", "us-east-1.evil.example"}}, "invalid region us-east-1.evil.example"},
      {"endpoint of another scheme",
       {{"AWS_ENDPOINT_URL_SSM", "ftp://127.0.0.1/"}},
       "AWS_ENDPOINT_URL_SSM: invalid URL: scheme ftp not supported"},
      {"unknown profile", {{"AWS_PROFILE", "nobody-has-this"}}, "profile nobody-has-this not found in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = Env();
    // Assignment replaces the working value from Env, where insert would keep it.
    for (const auto& [k, v] : c.change) env[k] = v;
    std::unique_ptr<ParameterStoreClient> client;
    EXPECT_THAT(NewSsmClient(Environment(env), FastOptions(), &client).message(), ::testing::StartsWith(c.error));
    // A failed creation must leave the caller's pointer empty.
    EXPECT_EQ(client, nullptr);
  }
  EXPECT_TRUE(fake_.Log().empty());
}

// Here creation succeeds and the gap shows only when a call is made, hence the call's prefix in
// both messages.
TEST_F(SsmClientTest, MissingRegionOrCredentialsFailTheFirstCall) {
  std::map<std::string, std::string> no_region = Env();
  no_region.erase("AWS_REGION");
  no_region.erase("AWS_ENDPOINT_URL_SSM");
  std::map<std::string, std::string> no_credentials = Env();
  no_credentials.erase("AWS_ACCESS_KEY_ID");
  no_credentials.erase("AWS_SECRET_ACCESS_KEY");
  OptionMap options;
  EXPECT_EQ(Read(no_region, "/x", &options).message(),
            "ssm GetParametersByPath: no region: set AWS_REGION, AWS_DEFAULT_REGION or the region of profile default");
  // The message lists each place that was searched, so this exact text changes whenever a
  // credential source is added, removed or renamed.
  EXPECT_EQ(Read(no_credentials, "/x", &options).message(),
            "ssm GetParametersByPath: no credentials found: looked in the environment, profile default of " +
                home_.path() + "/.aws/credentials and " + home_.path() +
                "/.aws/config, web identity, container credentials and instance metadata (disabled)");
  // The second read still had the fake as its endpoint, so the empty log shows that no unsigned
  // call went out.
  EXPECT_TRUE(fake_.Log().empty());
}

// The production path: HTTPS, with the server's certificate checked.
TEST(SsmClientTls, VerifiesTheServerCertificate) {
  // Uses a fake of its own, because the shared one speaks plain HTTP, and therefore builds its
  // settings without the fixture.
  os::testing::TempDir dir;
  const std::string cert = dir.Path("cert.pem");
  const std::string key = dir.Path("key.pem");
  // Makes a self-signed certificate. The client connects by IP address, so the address has to be
  // in subjectAltName for the name check to pass.
  Result<os::Subprocess> openssl =
      os::Subprocess::Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-batch"});
  ASSERT_TRUE(openssl.ok()) << openssl.error().message();
  openssl->CloseInput();
  // The fake loads both files, so openssl must have finished, and succeeded, before it starts.
  Result<int> status = openssl->Wait();
  ASSERT_TRUE(status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::unique_ptr<FakeServices> fake;
  ASSERT_EQ(FakeServices::Start({"--tls", cert, key}, &fake).message(), "");
  fake->Set({{"params", {{"/x/k", "over TLS"}}}});
  ASSERT_THAT(fake->url(), ::testing::StartsWith("https://"));

  std::map<std::string, std::string> env = {{"HOME", dir.path()},
                                            {"AWS_EC2_METADATA_DISABLED", "true"},
                                            {"AWS_REGION", "us-east-1"},
                                            {"AWS_ENDPOINT_URL_SSM", fake->url()},
                                            {"AWS_ACCESS_KEY_ID", FakeServices::kAccessKey},
                                            {"AWS_SECRET_ACCESS_KEY", FakeServices::kSecretKey}};
  auto read = [&](const std::map<std::string, std::string>& vars, OptionMap* options) {
    return ReadThroughClient(vars, FastOptions(), "/x", options);
  };
  OptionMap options;
  // A certificate nobody vouches for is refused before anything is sent.
  EXPECT_THAT(read(env, &options).message(), HasSubstr("SSL certificate problem"));
  // The handshake failed, so no request, and with it no signature, reached the server.
  EXPECT_TRUE(fake->Log().empty());
  // Being self-signed, the certificate is its own issuer; naming it as the CA bundle is all it
  // takes for the same read to succeed.
  env["AWS_CA_BUNDLE"] = cert;
  ASSERT_EQ(read(env, &options).message(), "");
  EXPECT_EQ(options, (OptionMap{{"k", "over TLS"}}));
}

}  // namespace
}  // namespace quellor::paramstore
