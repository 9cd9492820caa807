#include "config/paramstore/sigv4.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/os/io.h"
#include "core/os/subprocess.h"
#include "core/os/subprocess_testing.h"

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
  os::WriteAll(child->input().get(), input);
  child->CloseInput();
  Result<std::string> output = os::testing::ReadToEndWithin(child->output().get(), std::chrono::seconds(60));
  Result<int> status = child->WaitFor(std::chrono::seconds(60));
  if (!output.ok()) return output.error();
  if (!status.ok()) return status.error();
  if (*status != 0) return Error("python3: " + os::DescribeWaitStatus(*status));
  return *output;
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

// Known answers, worked out from the published description of the signing
// process alone (canonical request, string to sign, the derived key) with
// nothing but OpenSSL's command line, so that a fault shared by both signers
// above would still show:
//
//   hmac() { printf '%s' "$2" | openssl dgst -sha256 -mac HMAC -macopt "$1" | sed 's/^.*= //'; }
//   sha() { printf '%s' "$1" | openssl dgst -sha256 | sed 's/^.*= //'; }
//   creq=$(printf '%s\n%s\n\n%s\n\n%s\n%s' METHOD CANONICAL_PATH "$canonical_headers" "$signed" "$(sha "$body")")
//   sts=$(printf 'AWS4-HMAC-SHA256\n%s\n%s/%s/%s/aws4_request\n%s' $stamp $date $region $service "$(sha "$creq")")
//   k=$(hmac "key:AWS4$secret" $date); k=$(hmac hexkey:$k $region); k=$(hmac hexkey:$k $service)
//   k=$(hmac hexkey:$k aws4_request); hmac hexkey:$k "$sts"
//
// canonical_headers holds one "name:value" line per header, names in lower
// case and in byte order, values trimmed, inner blanks made one, a repeated
// name's values joined by ","; the last line without its line feed.
TEST(SignRequest, KnownAnswers) {
  struct Case {
    std::string name;
    std::string method;
    Url url;
    HttpHeaders headers;
    std::string body;
    Credentials credentials;
    std::string region, service;
    std::time_t time;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      // body hash 1a62ca5fb766b6d3e81c2b69ff4bf1f5a72249b3334005f3f9f659bd938e1fcc,
      // canonical request hash 0505e69af271888667553cf27e1dced46d03c030e762e205b6ea762c108b25d8,
      // signing key 621b8cc9121e15bcb98cb7f13f16b3c774133f95e6cea278f5cdc7be3c237879.
      {"a parameter-store call, Host added by the signer",
       "POST",
       {"https", "ssm.eu-central-1.amazonaws.com", 0, "/"},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"Path":"/kat/","WithDecryption":true})",
       {"AKIDKATEXAMPLE", "kat/Secret+Key/0123456789", "", "test"},
       "eu-central-1",
       "ssm",
       1709210096,  // 2024-02-29 12:34:56 UTC
       "AWS4-HMAC-SHA256 Credential=AKIDKATEXAMPLE/20240229/eu-central-1/ssm/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
       "Signature=fa51130aa01befd73dd88a413e2f40f70d766bd7b2747921ab9ded16d7213037"},
      // Canonical path /a%20b/caf%C3%A9/~x; headers host:h.example:8443,
      // x-amz-date:20311231T235959Z, x-amz-security-token:kat-session/Token+A==,
      // x-custom:x y, x-multi:a,b; empty body (hash e3b0c442...b855);
      // canonical request hash a945765be054285b8c3beb4c660b8334dcf5cf17113cc5c6696e1536445c7bb2,
      // signing key 7a977e6c484660724e3a21f52a097eb45ca515d5c3a853fe90bb2d34c2edb65a.
      {"temporary keys, a port, a path to encode, blanks and a repeated header",
       "GET",
       {"https", "h.example", 8443, "/a b/caf\xc3\xa9/~x"},
       {{"X-Custom", "  x   y  "}, {"X-Multi", "a"}, {"x-multi", "b"}},
       "",
       {"ASIAKATEXAMPLE", "kat/Other+Secret", "kat-session/Token+A==", "test"},
       "us-gov-west-1",
       "sts",
       1956527999,  // 2031-12-31 23:59:59 UTC
       "AWS4-HMAC-SHA256 Credential=ASIAKATEXAMPLE/20311231/us-gov-west-1/sts/aws4_request, "
       "SignedHeaders=host;x-amz-date;x-amz-security-token;x-custom;x-multi, "
       "Signature=5d46cedcab08ad5fff1a4b75871b19f53ed389503af54ebfd746422196852ed8"},
  };
  std::shared_ptr<const Crypto> crypto;
  ASSERT_EQ(Crypto::Load(&crypto).message(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    request.body = c.body;
    ASSERT_EQ(SignRequest(*crypto, c.credentials, c.region, c.service, c.time, &request).message(), "");
    std::string authorization;
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization") authorization = value;
    }
    EXPECT_EQ(authorization, c.authorization);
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
