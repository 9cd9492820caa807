// The chain of credential sources that the cloud's own tools search, in
// order: environment variables, the shared credentials (and config) file of
// the profile, a web identity token exchanged at the token service, the
// container credential endpoint, and the instance metadata service.
#ifndef QUELLOR_CONFIG_PARAMSTORE_AWS_CREDENTIALS_H_
#define QUELLOR_CONFIG_PARAMSTORE_AWS_CREDENTIALS_H_

#include <optional>
#include <string>
#include <string_view>

#include "config/paramstore/aws_config.h"
#include "config/paramstore/http_client.h"
#include "config/paramstore/sigv4.h"
#include "core/error.h"

namespace quellor::paramstore {

// Time-outs, retries and fixed addresses of the credential sources.
struct CredentialOptions {
  // The instance metadata service answers fast or not at all.
  HttpOptions metadata =
      MakeHttpOptions(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 64 << 10, true);
  int metadata_attempts = 1;
  HttpOptions container =
      MakeHttpOptions(std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), 64 << 10, true);
  HttpOptions sts = MakeHttpOptions(std::chrono::milliseconds(3000), std::chrono::milliseconds(10000), 256 << 10);
  RetryPolicy retry;
  // Where a relative container credential URI points.
  std::string container_base = "http://169.254.170.2";
};

// A client of the instance metadata service: session token first (IMDSv2),
// plain requests when the service has no token support. The address is
// AWS_EC2_METADATA_SERVICE_ENDPOINT, else the IPv4 or (with
// AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6) the IPv6 link-local address.
// AWS_EC2_METADATA_DISABLED=true turns it off; so does a service that cannot
// be reached, for the rest of this client's life.
class InstanceMetadata {
 public:
  InstanceMetadata(const Environment& env, HttpClient* http, const CredentialOptions& options);

  // Whether the service may be asked (not disabled, not found unreachable).
  bool available() const { return enabled_ && !unreachable_; }
  // Why it may not be asked: "disabled" or "not reachable"; empty when it may.
  std::string_view unavailable_reason() const { return !enabled_ ? "disabled" : unreachable_ ? "not reachable" : ""; }
  // GETs a path under /latest/: the answer's body, or kNotFound when the
  // service is not available or has no such path.
  Result<std::string> Get(std::string_view path);

 private:
  Error FetchToken();
  Error Send(HttpRequest* request, HttpResponse* response);

  HttpClient* http_;
  HttpOptions options_;
  int attempts_;
  bool enabled_ = true;
  bool unreachable_ = false;
  Error setup_error_;
  Url base_;
  bool token_tried_ = false;
  std::string token_;
};

// The region the instance runs in, or empty when the service is not available.
Error RegionFromInstanceMetadata(InstanceMetadata* imds, std::string* region);

// Searches the chain for credentials. region (possibly empty) selects the
// token service's endpoint. Fails when a configured source fails or when no
// source has credentials; error texts never carry secrets.
Error ResolveCredentials(const Environment& env, const Profile& profile, std::string_view region, HttpClient* http,
                         InstanceMetadata* imds, const CredentialOptions& options, Credentials* credentials);

// Reads the credentials of a JSON answer of the container or metadata
// service ("AccessKeyId", "SecretAccessKey", "Token").
Error CredentialsFromJson(std::string_view body, std::string_view source, Credentials* credentials);

// The content of the first element <tag>...</tag> in xml, as it stands, or
// with entities decoded; nullopt when there is none.
std::optional<std::string_view> XmlElementRaw(std::string_view xml, std::string_view tag);
std::optional<std::string> XmlElementText(std::string_view xml, std::string_view tag);

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_AWS_CREDENTIALS_H_
