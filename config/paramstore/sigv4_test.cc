#include "config/paramstore/sigv4.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/os/subprocess.h"
#include "core/write_all.h"

namespace quellor::paramstore {
namespace {

// Signs each case with the signer that the loopback fake of the services
// checks requests with (tests/e2e/fake_ssm.py, written apart from this one),
// from the same method, URL, headers, body, credentials and time.
constexpr char kOtherSigner[] = R"(
import json, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import fake_ssm
out = []
for c in json.load(sys.stdin):
    out.append(fake_ssm.sign(c["method"], c["url"], c["headers"], c["body"].encode("utf-8"), c["key"], c["secret"],
                             c["token"], c["region"], c["service"], c["timestamp"]))
print(json.dumps(out))
)";

// Runs python3 with the program on input; its standard output.
Result<std::string> RunPython(const char* program, const std::string& input) {
  Result<os::Subprocess> child = os::Subprocess::Spawn({"/usr/bin/python3", "-c", program, QUELLOR_FAKE_SSM});
  if (!child.ok()) return child.error();
  // The input is a few kilobytes: it fits the pipe before the output is read.
  WriteAll(child->input().get(), input);
  child->CloseInput();
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->output().get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  Result<int> status = child->Wait();
  if (!status.ok()) return status.error();
  if (*status != 0) return Error("python3: " + os::DescribeWaitStatus(*status));
  return output;
}

struct Case {
  std::string name;
  std::string method;
  std::string scheme, host;
  int port;
  std::string path;
  HttpHeaders headers;
  std::string body;
  Credentials credentials;
  std::string region, service;
  std::time_t time;
};

std::string Stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

TEST(SignRequest, MatchesAnotherSigner) {
  const Credentials long_term{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "test"};
  const Credentials temporary{"ASIAEXAMPLE", "s3cr3t/with+slash=", "IQoJb3JpZ2luX2VjE//token+with/slashes==", "test"};
  const std::string ssm_body = R"({"Path":"/prod/agent/","WithDecryption":true,"NextToken":"AAEAAZ+/=="})";
  const std::vector<Case> cases = {
      {"the parameter store call with a session token",
       "POST",
       "https",
       "ssm.us-east-1.amazonaws.com",
       0,
       "/",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       ssm_body,
       temporary,
       "us-east-1",
       "ssm",
       1700000000},
      {"long-term keys, a port, Host added by the signer",
       "POST",
       "http",
       "127.0.0.1",
       8080,
       "/",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"Path":"/","WithDecryption":true})",
       long_term,
       "eu-west-1",
       "ssm",
       1700000000},
      {"header names in any case, values with inner and outer blanks",
       "POST",
       "https",
       "h.example",
       0,
       "/",
       {{"Host", "h.example"}, {"Content-TYPE", "text/plain"}, {"x-custom", "  a   b \t c  "}, {"X-Empty", ""}},
       "body",
       long_term,
       "ap-southeast-2",
       "ssm",
       1600000000},
      {"GET with an empty body, a path to encode, another service",
       "GET",
       "https",
       "sts.cn-north-1.amazonaws.com.cn",
       0,
       "/a b/c~d-e_f.g",
       {},
       "",
       temporary,
       "cn-north-1",
       "sts",
       1500000000},
      {"a body in UTF-8, one second before midnight",
       "POST",
       "https",
       "ssm.us-west-2.amazonaws.com",
       0,
       "/",
       {{"Content-Type", "application/x-amz-json-1.1"}},
       "{\"Path\":\"/caf\xc3\xa9/\xe2\x9c\x93/\"}",
       long_term,
       "us-west-2",
       "ssm",
       1704067199},
  };

  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url.scheme = c.scheme;
    request.url.host = c.host;
    request.url.port = c.port;
    request.url.path = c.path;
    request.headers = c.headers;
    request.body = c.body;

    std::shared_ptr<const Crypto> crypto;
    ASSERT_EQ(Crypto::Load(&crypto).message(), "");
    // Signing again (a retry) replaces the earlier signature and date.
    ASSERT_EQ(SignRequest(*crypto, c.credentials, c.region, c.service, c.time - 3600, &request).message(), "");
    ASSERT_EQ(SignRequest(*crypto, c.credentials, c.region, c.service, c.time, &request).message(), "");

    int authorizations = 0;
    std::string authorization;
    std::string date;
    std::string token;
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization") ++authorizations, authorization = value;
      if (name == "X-Amz-Date") date = value;
      if (name == "X-Amz-Security-Token") token = value;
    }
    EXPECT_EQ(authorizations, 1) << c.name;
    EXPECT_EQ(date, Stamp(c.time)) << c.name;
    EXPECT_EQ(token, c.credentials.session_token) << c.name;
    ours.push_back(authorization);

    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    input.push_back({{"method", c.method},
                     {"url", c.scheme + "://" + request.url.Authority() + c.path},
                     {"headers", headers},
                     {"body", c.body},
                     {"key", c.credentials.access_key_id},
                     {"secret", c.credentials.secret_access_key},
                     {"token", c.credentials.session_token},
                     {"region", c.region},
                     {"service", c.service},
                     {"timestamp", Stamp(c.time)}});
  }

  Result<std::string> output = RunPython(kOtherSigner, input.dump());
  ASSERT_TRUE(output.ok()) << output.error().message();
  nlohmann::json expected = nlohmann::json::parse(*output);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], expected[i].get<std::string>()) << cases[i].name;
  }
}

TEST(SignRequest, RefusesEmptyCredentials) {
  std::shared_ptr<const Crypto> crypto;
  ASSERT_EQ(Crypto::Load(&crypto).message(), "");
  HttpRequest request;
  EXPECT_EQ(SignRequest(*crypto, Credentials{"AKID", "", "", ""}, "us-east-1", "ssm", 0, &request).message(),
            "sign request: no credentials");
  EXPECT_TRUE(request.headers.empty());
}

}  // namespace
}  // namespace quellor::paramstore
