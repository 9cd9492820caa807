/*
 * Checks SignRequest by comparing its Authorization headers with those that botocore computes from
 * the same input. The first test signs its cases in this process, then sends them as one JSON
 * array to a single python3 run, so results are matched by index. The second test covers
 * credentials without a secret key. Running the comparison needs /usr/bin/python3 with botocore
 * installed.
 */
#include "config/sigv4.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "config/testing_util.h"

namespace quellor::config {
namespace {

// Signs each case with the cloud's reference signer (Debian's botocore), from
// the same method, URL, headers, body, credentials and time.
constexpr char kReferenceSigner[] = R"(
import json, sys
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
out = []
for c in json.load(sys.stdin):
    req = AWSRequest(method=c["method"], url=c["url"], data=c["body"].encode("utf-8"), headers=dict(c["headers"]))
    req.context["timestamp"] = c["timestamp"]
    signer = SigV4Auth(Credentials(c["key"], c["secret"], c["token"] or None), c["service"], c["region"])
    signer._modify_request_before_signing(req)
    canonical = signer.canonical_request(req)
    signer._inject_signature_to_request(req, signer.signature(signer.string_to_sign(req, canonical), req))
    out.append(req.headers["Authorization"])
print(json.dumps(out))
)";

// A row of the table below. Rows are filled by position, so the order of the fields must match the
// initializers; a field added in the middle would shift the values after it.
struct Case {
  std::string name;
  std::string method;
  std::string scheme, host;
  int port;
  std::string path;
  // The headers before signing; both signers start from these.
  HttpHeaders headers;
  std::string body;
  Credentials credentials;
  std::string region, service;
  std::time_t time;
};

// Formats the time as the X-Amz-Date header has it: 1704067199 gives "20231231T235959Z". gmtime_r
// keeps the result independent of the machine's time zone, and the 16 characters and terminator
// fit the buffer.
std::string Stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

TEST(SignRequest, MatchesTheReferenceSigner) {
  const Credentials long_term{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "test"};
  const Credentials temporary{"ASIAEXAMPLE", "s3cr3t/with+slash=", "IQoJb3JpZ2luX2VjE//token+with/slashes==", "test"};
  const std::string ssm_body = R"({"Path":"/prod/agent/","WithDecryption":true,"NextToken":"AAEAAZ+/=="})";
  // Each row adds something that the canonical form must handle, such as a token, a port, blanks,
  // a path to encode or UTF-8. In the last row, a date taken in a time zone east of UTC would
  // already be 20240101 instead of 20231231.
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
    // This is a copy: signing changes request.headers, while c.headers stays unsigned for the
    // reference signer.
    request.headers = c.headers;
    request.body = c.body;

    std::shared_ptr<const Crypto> crypto;
    // Comparing the message with "" instead of testing for success makes a failure print the
    // error's text.
    ASSERT_EQ(Crypto::Load(&crypto).message(), "");
    // Signing again (a retry) replaces the earlier signature and date.
    ASSERT_EQ(SignRequest(*crypto, c.credentials, c.region, c.service, c.time - 3600, &request).message(), "");
    // The first signing lies an hour back, so a leftover would show below: the first row must end
    // with 20231114T221320Z, not 20231114T211320Z.
    ASSERT_EQ(SignRequest(*crypto, c.credentials, c.region, c.service, c.time, &request).message(), "");

    int authorizations = 0;
    std::string authorization;
    std::string date;
    std::string token;
    for (const auto& [name, value] : request.headers) {
      // The comma keeps both steps under the if. The count reveals a second header that the saved
      // value alone would hide.
      if (name == "Authorization") ++authorizations, authorization = value;
      if (name == "X-Amz-Date") date = value;
      if (name == "X-Amz-Security-Token") token = value;
    }
    EXPECT_EQ(authorizations, 1) << c.name;
    EXPECT_EQ(date, Stamp(c.time)) << c.name;
    // For long-term keys both sides are empty, so this also fails when a token header with a value
    // was added.
    EXPECT_EQ(token, c.credentials.session_token) << c.name;
    ours.push_back(authorization);

    nlohmann::json headers = nlohmann::json::array();
    // Each header becomes a two-element array, which dict() on the Python side accepts. Sending
    // c.headers rather than request.headers keeps our date, token and signature out of the
    // reference signer's input.
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    // The authority comes from the request's own URL, so both signers see the same host and port.
    // The path goes over unencoded, leaving the encoding to each signer.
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

  std::string output;
  // No status pointer is passed, so a nonzero exit, as when botocore is missing, fails here with a
  // message and not later in the parser.
  ASSERT_EQ(testing::RunProcess({"/usr/bin/python3", "-c", kReferenceSigner}, input.dump(), &output).message(), "");
  nlohmann::json expected = nlohmann::json::parse(output);
  // This has to stop the test, because the loop indexes expected by the positions of cases.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], expected[i].get<std::string>()) << cases[i].name;
  }
}

// An access key without its secret must be refused before any header is added; the request is
// checked afterwards to show that it was left alone.
TEST(SignRequest, RefusesEmptyCredentials) {
  std::shared_ptr<const Crypto> crypto;
  ASSERT_EQ(Crypto::Load(&crypto).message(), "");
  HttpRequest request;
  EXPECT_EQ(SignRequest(*crypto, Credentials{"AKID", "", "", ""}, "us-east-1", "ssm", 0, &request).message(),
            "sign request: no credentials");
  EXPECT_TRUE(request.headers.empty());
}

}  // namespace
}  // namespace quellor::config
