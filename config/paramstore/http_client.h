// A small HTTP client for the parameter store and the credential sources:
// one request at a time, whole bodies in memory, bounded in size and time.
//
// The implementation drives the system's libcurl, loaded on first use, so
// that programs that never make a request do not load it at all. The
// portable build links a libcurl of its own instead (HTTP and HTTPS only,
// OpenSSL, names resolved by c-ares without the C library's NSS); it verifies
// servers with the host's CA bundle (ca_bundle.h) unless
// HttpOptions::ca_bundle names one.
#ifndef QUELLOR_CONFIG_PARAMSTORE_HTTP_CLIENT_H_
#define QUELLOR_CONFIG_PARAMSTORE_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quellor::paramstore {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An http:// or https:// address, split into the parts that requests and
// request signing need.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address; IPv6 addresses without brackets
  int port = 0;        // 0: the scheme's default port
  std::string path;    // at least "/"; no query or fragment

  // "host" or "host:port" (IPv6 in brackets), as the Host header carries it.
  std::string Authority() const;
  // scheme://authority, then path.
  std::string Text() const;
};

// Parses an absolute http or https URL. User information, queries, fragments
// and control characters are refused.
Error ParseUrl(std::string_view text, Url* url);

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  Url url;
  HttpHeaders headers;  // sent as given; Host is added when missing
  std::string body;
};

// How a request failed before a complete answer arrived.
enum class HttpFailure {
  kNone,
  kConnect,   // no connection could be made
  kTimeout,   // the connect or total time-out ran out
  kBroken,    // the connection broke or closed before the answer was complete
  kTooLarge,  // the answer exceeded HttpOptions::max_body_bytes
  kOther,
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, values trimmed
  std::string body;
  HttpFailure failure = HttpFailure::kNone;

  // The first header of that name (given in lower case), or nullptr.
  const std::string* Header(std::string_view lower_name) const;
};

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{10000};
  std::size_t max_body_bytes = 1 << 20;
  // Ignore the proxy variables of the environment (for link-local and
  // loopback credential endpoints).
  bool direct = false;
  // A file of trusted CA certificates instead of the system's; empty for the
  // system's (libcurl's own default, or in the portable build the first
  // bundle of kCaBundlePaths).
  std::string ca_bundle;
};

inline HttpOptions MakeHttpOptions(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout,
                                   std::size_t max_body_bytes, bool direct = false) {
  HttpOptions o;
  o.connect_timeout = connect_timeout;
  o.total_timeout = total_timeout;
  o.max_body_bytes = max_body_bytes;
  o.direct = direct;
  return o;
}

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and waits for the whole answer. Any HTTP status counts
  // as an answer; the error says why no answer came, without the request's
  // headers or body, and response->failure classifies it.
  virtual Error Do(const HttpRequest& request, const HttpOptions& options, HttpResponse* response) = 0;
};

// Creates a client over the system's libcurl (libcurl.so.4), or the linked
// one in the portable build. Connections are kept open between requests of
// one client.
Error NewCurlHttpClient(std::unique_ptr<HttpClient>* client);

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_HTTP_CLIENT_H_
