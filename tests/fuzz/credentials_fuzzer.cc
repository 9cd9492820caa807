// Feeds arbitrary answers of the credential sources to the credential
// chain: the instance metadata service (session token, region, role list,
// credentials as JSON), the container endpoint (JSON) and the token service
// (XML), through an HTTP client that plays the answers back. Each chain ends
// with credentials or an error, never a crash; an error, logged, is one
// clean line.
//
// Input: one byte that picks the source, then answers, each a status byte
// (its low 3 bits pick 200, 200, 200, 400, 401, 403, 404 or 503; bit 3 turns
// it into a connection that failed), a two-byte little-endian length and the
// body (shorter at the end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "config/paramstore/aws_config.h"
#include "config/paramstore/aws_credentials.h"
#include "config/paramstore/http_client.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace quellor;
using namespace quellor::paramstore;

class PlayedBack : public HttpClient {
 public:
  explicit PlayedBack(std::span<const std::uint8_t> answers) : rest_(answers) {}

  Error Do(const HttpRequest&, const HttpOptions&, HttpResponse* response) override {
    *response = HttpResponse();
    if (rest_.size() < 3) {
      response->failure = HttpFailure::kConnect;
      return Error("connection refused");
    }
    static constexpr long kStatus[] = {200, 200, 200, 400, 401, 403, 404, 503};
    const std::uint8_t head = rest_[0];
    const std::size_t n = std::min<std::size_t>(rest_[1] | std::size_t{rest_[2]} << 8, rest_.size() - 3);
    response->body.assign(reinterpret_cast<const char*>(rest_.data()) + 3, n);
    rest_ = rest_.subspan(3 + n);
    if (head & 8) {
      response->body.clear();
      response->failure = (head & 16) ? HttpFailure::kTimeout : HttpFailure::kBroken;
      return Error("the connection broke");
    }
    response->status = kStatus[head & 7];
    return Error();
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool logged = (fuzz::InstallOneLineLog(), true);
  (void)logged;
  static const std::string token_file = [] {
    const std::string path = fuzz::ScratchDir() + "/web-identity-token";
    fuzz::WriteFixture(path, "fuzz-jwt\n");
    return path;
  }();
  std::map<std::string, std::string> vars = {{"HOME", "/nonexistent"}};
  std::string region;
  switch (data[0] % 3) {
    case 0:  // the instance metadata service: region and credentials
      vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1/";
      break;
    case 1:
      vars["AWS_EC2_METADATA_DISABLED"] = "true";
      vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1/creds";
      vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "fuzz-token";
      region = "us-east-1";
      break;
    default:
      vars["AWS_EC2_METADATA_DISABLED"] = "true";
      vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file;
      vars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/fuzz";
      vars["AWS_ENDPOINT_URL_STS"] = "http://127.0.0.1/";
      region = "us-east-1";
      break;
  }
  const Environment env(vars);
  PlayedBack http(std::span<const std::uint8_t>(data + 1, size - 1));
  CredentialOptions options;
  options.retry.base_delay = options.retry.max_delay = std::chrono::milliseconds(0);
  InstanceMetadata imds(env, &http, options);
  Error err;
  if (region.empty()) err = RegionFromInstanceMetadata(&imds, &region);
  Credentials credentials;
  if (!err) err = ResolveCredentials(env, Profile{}, region, &http, &imds, options, &credentials);
  if (err) {
    if (!credentials.empty()) std::abort();
    log::Warnln(err.message());  // as the helper reports it: one clean line (the sink checks)
  } else if (credentials.empty()) {
    std::abort();
  }
  return 0;
}
