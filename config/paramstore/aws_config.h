// Where the cloud client's settings come from, as the cloud's own tools find
// them: environment variables, then the shared config and credentials files
// of the selected profile. Also the retry rules common to its services.
#ifndef QUELLOR_CONFIG_PARAMSTORE_AWS_CONFIG_H_
#define QUELLOR_CONFIG_PARAMSTORE_AWS_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "config/paramstore/http_client.h"
#include "core/error.h"

namespace quellor::paramstore {

// A snapshot of environment variables. Variables set to an empty text count
// as unset.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& vars) : vars_(vars.begin(), vars.end()) {}
  static Environment FromProcess();

  // The variable's value, or nullptr when it is unset or empty.
  const std::string* Get(std::string_view name) const;
  // Whether the variable holds "true" in any case.
  bool IsTrue(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// name -> key -> value, for the sections of one shared file.
using SharedFileSections = std::map<std::string, std::map<std::string, std::string>>;

// Parses the text of a shared config or credentials file: "[section]"
// headers, "key = value" lines, comments starting with "#" or ";". Indented
// lines (nested settings) and lines that are neither are skipped.
void ParseSharedFile(std::string_view text, SharedFileSections* sections);

// The settings of one profile.
struct Profile {
  std::string name;                                // AWS_PROFILE, else "default"
  bool named = false;                              // chosen through AWS_PROFILE
  std::map<std::string, std::string> config;       // its section of the config file
  std::map<std::string, std::string> credentials;  // its section of the credentials file
  std::string config_path;                         // AWS_CONFIG_FILE, else ~/.aws/config
  std::string credentials_path;                    // AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
};

// Loads the selected profile. Missing files count as empty; a file that
// exists but cannot be read is an error, as is a profile chosen through
// AWS_PROFILE that neither file has.
Error LoadProfile(const Environment& env, Profile* profile);

// The region from AWS_REGION, AWS_DEFAULT_REGION or the profile; empty when
// none of them names one. A region that is not a valid host label is an error.
Error RegionFromSettings(const Environment& env, const Profile& profile, std::string* region);
Error CheckRegion(std::string_view region);

// The endpoint of a service: AWS_ENDPOINT_URL_<ID> (ID the service's id in
// upper case, e.g. "SSM"), then AWS_ENDPOINT_URL, else
// https://<host_prefix>.<region>.amazonaws.com (".com.cn" in China regions).
// *from_environment tells whether a variable chose it.
Error ServiceEndpoint(const Environment& env, std::string_view service_id, std::string_view host_prefix,
                      std::string_view region, Url* url, bool* from_environment = nullptr);

// Reads a settings file whole: a regular file of at most max_bytes (longer
// is an error). A file that does not exist gives kNotFound.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes);

// A text from a remote answer made safe for one log line: control characters
// become blanks, and it is cut to max_bytes.
std::string OneLine(std::string_view text, std::size_t max_bytes = 512);

// Retries of one service call: up to max_attempts attempts, with a random
// pause before each retry of up to base_delay * 2^(retry-1), at most max_delay.
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base_delay{200};
  std::chrono::milliseconds max_delay{5000};
};

// The pause before retry number `retry` (1 for the first retry).
std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry);
// Applies AWS_MAX_ATTEMPTS, when set to a number from 1 to 10.
void ApplyMaxAttempts(const Environment& env, RetryPolicy* policy);

// Whether a failed call is worth another attempt: a connection that could not
// be made or broke, HTTP 429 or 5xx, or a throttling error code.
bool IsRetryable(const HttpResponse& response, std::string_view error_code);

// Sends request until an attempt gives a final answer or the attempts run
// out. Before each attempt `prepare`, when given, updates the request (to sign
// it anew); `error_code`, when given, reads the service's error code from an
// answer that is not a success. An HTTP status is an answer, not an error:
// the error is the last attempt's transport error, if any.
using PrepareRequestFn = std::function<Error(HttpRequest*)>;
using ErrorCodeFn = std::function<std::string(const HttpResponse&)>;
Error SendWithRetries(HttpClient& http, const HttpOptions& options, const RetryPolicy& policy, HttpRequest* request,
                      HttpResponse* response, const PrepareRequestFn& prepare = nullptr,
                      const ErrorCodeFn& error_code = nullptr);

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_AWS_CONFIG_H_
