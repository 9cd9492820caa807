/*
 * Sends HTTP requests through libcurl, whose functions are reached by pointers bound when a client
 * is created. NewCurlHttpClient sets up the library and one transfer handle, which the client
 * reuses for each request. A request checks its headers, resets the handle, sets its options and
 * performs the transfer, while two callbacks fill the response through a shared Sink. libcurl
 * result codes then become an Error for people and an HttpFailure for callers to act on. The URL
 * functions turn text into the parts a request needs and back again.
 */
#include "config/paramstore/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "config/paramstore/ca_bundle.h"
#include "config/paramstore/crypto.h"
#include "core/ascii.h"
#include "core/os/library.h"

namespace quellor::paramstore {
namespace {

// The cast keeps bytes from 0x80 up from turning negative where char is signed; without it they
// would compare as <= 0x20.
bool IsControlOrSpace(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// The libcurl functions this client uses: bound at run time from the
// system's library, or the linked ones in the portable build
// (core/os/library.h). The library is set up once per client and cleaned up
// when the last client goes.
class CurlLibrary {
 public:
  // The steps depend on each other: the pointers must be bound before global_init can be called,
  // and initialised_ is set only once that call succeeds. *out is written last, so a failure
  // leaves it as it was.
  static Error Load(std::shared_ptr<CurlLibrary>* out) {
    // Where OpenSSL is linked in, it is set up before libcurl does it, so
    // that no configuration file is read.
    if (Error err = InitOpenSslWithoutConfig()) return err;
    std::unique_ptr<os::Library> lib;
    if (Error err = os::Library::Open("libcurl.so.4", &lib)) return err;
    auto c = std::shared_ptr<CurlLibrary>(new CurlLibrary(std::move(lib)));
    if (Error err = c->BindAll()) return err;
    if (c->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error("load libcurl.so.4: initialisation failed");
    c->initialised_ = true;
    *out = std::move(c);
    return Error();
  }

  // A load that failed half-way may have no global_cleanup pointer, hence the flag. This body runs
  // before lib_ is destroyed, so the library is still open for the call.
  ~CurlLibrary() {
    if (initialised_) global_cleanup();
  }

  // The types are taken from libcurl's own declarations, so a pointer cannot drift from the
  // header's signature. decltype does not evaluate its operand and so needs no linked symbol. All
  // pointers are null until BindAll.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

 private:
  explicit CurlLibrary(std::unique_ptr<os::Library> lib) : lib_(std::move(lib)) {}

  Error BindAll() {
    os::Library& lib = *lib_;
    Error err;
    // Keeps the first error only; the later functions are still tried, but their errors are
    // dropped.
    auto keep = [&](Error e) {
      if (!err) err = std::move(e);
    };
    keep(QUELLOR_BIND_FUNCTION(lib, curl_global_init, &global_init));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_global_cleanup, &global_cleanup));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_init, &easy_init));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_cleanup, &easy_cleanup));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_reset, &easy_reset));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_setopt, &easy_setopt));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_perform, &easy_perform));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_getinfo, &easy_getinfo));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_easy_strerror, &easy_strerror));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_slist_append, &slist_append));
    keep(QUELLOR_BIND_FUNCTION(lib, curl_slist_free_all, &slist_free_all));
    return err;
  }

  std::unique_ptr<os::Library> lib_;
  bool initialised_ = false;
};

// Collects one answer, within the size limit.
struct Sink {
  HttpResponse* response;
  std::size_t limit;
  // Lets Do tell a stop caused by the limit from any other write error.
  bool too_large = false;
};

// The size is checked before anything is appended, so the body never grows past the limit. With a
// limit of 10 and 8 bytes held, a piece of 3 is refused whole, while a piece of 2 fits exactly.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->response->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->response->body.append(data, n);
  return n;
}

// libcurl hands over one header line at a time and takes any return value other than n as a
// failure, so skipped lines return n as well.
size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    sink->response->headers.clear();  // a new answer (after 100 Continue, say)
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (sink->response->headers.size() >= 200) return n;  // ignore a flood
  sink->response->headers.emplace_back(AsciiStrToLower(StripAsciiWhitespace(line.substr(0, colon))),
                                       std::string(StripAsciiWhitespace(line.substr(colon + 1))));
  return n;
}

// Groups codes by how far the exchange got: no connection, out of time, or broken off midway. Do
// handles oversized answers before it calls this.
HttpFailure Classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimeout;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpFailure::kBroken;
    default:
      return HttpFailure::kOther;
  }
}

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient(std::shared_ptr<CurlLibrary> curl, CURL* handle) : curl_(std::move(curl)), handle_(handle) {}
  // The handle is owned here and must go while the library is still set up; curl_ is released only
  // after this body has run.
  ~CurlHttpClient() override { curl_->easy_cleanup(handle_); }

  Error Do(const HttpRequest& request, const HttpOptions& options, HttpResponse* response) override;

 private:
  // The host's CA bundle, for a libcurl linked in (it knows none of its
  // own): looked for at the first request and kept.
  const Result<std::string>& SystemCaBundle() {
    // A failed search is kept too, so this client does not look again.
    if (!system_ca_bundle_) system_ca_bundle_ = FindCaBundle();
    return *system_ca_bundle_;
  }
  std::optional<Result<std::string>> system_ca_bundle_;

  std::shared_ptr<CurlLibrary> curl_;
  CURL* handle_;
};

// A list of header lines for libcurl, freed on every path.
class HeaderList {
 public:
  explicit HeaderList(const CurlLibrary* curl) : curl_(curl) {}
  ~HeaderList() {
    if (list_ != nullptr) curl_->slist_free_all(list_);
  }
  bool Add(const std::string& line) {
    // On failure slist_append returns null and leaves the old list intact, so list_ must not be
    // overwritten before the check, or the lines already added would leak.
    curl_slist* next = curl_->slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlLibrary* curl_;
  curl_slist* list_ = nullptr;
};

Error CurlHttpClient::Do(const HttpRequest& request, const HttpOptions& options, HttpResponse* response) {
  *response = HttpResponse();
  // Prefix of the error messages below: method and URL, but no header values or body.
  const std::string what = request.method + " " + request.url.Text();
  if (request.method != "GET" && request.method != "POST" && request.method != "PUT") {
    response->failure = HttpFailure::kOther;
    return Error(what + ": unsupported method");
  }

  HeaderList headers(curl_.get());
  bool have_host = false;
  for (const auto& [name, value] : request.headers) {
    // A header line may not smuggle in another one.
    if (std::any_of(name.begin(), name.end(), IsControlOrSpace) ||
        value.find_first_of("\r\n", 0) != std::string::npos || name.empty()) {
      response->failure = HttpFailure::kOther;
      return Error(what + ": invalid header " + name);
    }
    if (EqualsIgnoreCase(name, "host")) have_host = true;
    if (!headers.Add(name + ": " + value)) return Error(what + ": out of memory");
  }
  if (!have_host && !headers.Add("Host: " + request.url.Authority())) return Error(what + ": out of memory");
  // A header name with nothing after the colon tells libcurl to leave out the header it would add
  // by itself.
  if (!headers.Add("Expect:")) return Error(what + ": out of memory");  // no 100-continue round trip

  // The linked libcurl knows no CA certificates of its own: the host's
  // bundle verifies servers, unless the caller names another, and HTTPS
  // proxies. The system's libcurl keeps its own default.
  const std::string* system_ca = nullptr;
  if constexpr (os::kLibrariesLinkedIn) {
    const Result<std::string>& found = SystemCaBundle();
    if (found.ok()) {
      // Points into the result the client keeps, so it stays valid for the whole transfer.
      system_ca = &*found;
    } else if (options.ca_bundle.empty() && request.url.scheme == "https") {
      response->failure = HttpFailure::kOther;
      return WithContext(found.error(), what);
    }
  }

  // Starts empty, so that a first byte other than NUL later shows that libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{response, options.max_body_bytes};
  const std::string url = request.url.Text();
  CURL* h = handle_;
  auto& c = *curl_;
  // Clears the options of the previous request but keeps the handle's open connections for reuse.
  c.easy_reset(h);

  CURLcode rc = CURLE_OK;
  // After the first failure the remaining options are skipped and rc keeps that code. easy_setopt
  // is variadic and converts nothing, so each value must already have the exact type libcurl
  // reads: long, curl_off_t or a pointer.
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = c.easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOPROGRESS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_USERAGENT, "quellor");
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HEADERFUNCTION, &WriteHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&sink));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  if (options.direct) set(CURLOPT_NOPROXY, "*");
  if (system_ca != nullptr) {
    set(CURLOPT_PROXY_CAINFO, system_ca->c_str());
    if (options.ca_bundle.empty()) set(CURLOPT_CAINFO, system_ca->c_str());
  }
  if (!options.ca_bundle.empty()) set(CURLOPT_CAINFO, options.ca_bundle.c_str());
  // libcurl does not copy the POSTFIELDS data, so request.body must stay unchanged until the
  // transfer ends. The explicit size lets a body contain NUL bytes. A GET sends no body, even if
  // the request has one.
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    // Replaces only the verb; the body still goes out the way a POST sends it.
    if (request.method == "PUT") set(CURLOPT_CUSTOMREQUEST, "PUT");
  }
  if (rc != CURLE_OK) {
    response->failure = HttpFailure::kOther;
    return Error(what + ": " + c.easy_strerror(rc));
  }

  rc = c.easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_reset(h);  // drop the pointers to this call's buffers
  if (rc != CURLE_OK) {
    // Two ways to exceed the limit: WriteBody stopped while data came in, or libcurl saw from the
    // announced length that the answer would be too big.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      response->failure = HttpFailure::kTooLarge;
      return Error(what + ": answer larger than " + std::to_string(options.max_body_bytes) + " bytes");
    }
    response->failure = Classify(rc);
    return Error(what + ": " + (errbuf[0] != '\0' ? std::string(StripAsciiWhitespace(errbuf)) : c.easy_strerror(rc)));
  }
  response->status = status;
  return Error();
}

}  // namespace

std::string Url::Authority() const {
  // A colon in the host can only mean IPv6, which needs brackets to set it apart from the port:
  // "::1" with port 8080 gives "[::1]:8080".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 0) out += ":" + std::to_string(port);
  return out;
}

std::string Url::Text() const { return scheme + "://" + Authority() + path; }

Error ParseUrl(std::string_view text, Url* url) {
  *url = Url();
  auto bad = [&](std::string_view why) { return Error("invalid URL: " + std::string(why)); };
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    return bad("control characters, blanks or non-ASCII bytes");
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string scheme = AsciiStrToLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return bad("scheme " + scheme + " not supported");
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (path.find_first_of("?#") != std::string_view::npos) return bad("queries and fragments not supported");
  if (authority.find('@') != std::string_view::npos) return bad("user information not supported");

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and the port "8080". The
    // check below looks at the characters only, not at the form of the address.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after IPv6 address");
      port = after.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("bad IPv6 address");
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" has its first colon at 0, which leaves an
    // empty host.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                            std::string_view::npos) {
      return bad("bad host name");
    }
  }
  int port_number = 0;
  if (!port.empty()) {
    std::uint64_t n = 0;
    // Port 0 is refused because 0 stands for the scheme's default in Url.
    if (port.size() > 5 || !ParseDecimal(port, &n) || n < 1 || n > 65535) return bad("bad port");
    port_number = static_cast<int>(n);
    if ((scheme == "http" && port_number == 80) || (scheme == "https" && port_number == 443)) port_number = 0;
  }
  url->scheme = scheme;
  url->host = AsciiStrToLower(host);
  url->port = port_number;
  url->path = path.empty() ? "/" : std::string(path);
  return Error();
}

// Compares exactly, which works because WriteHeader stores names in lower case. The pointer refers
// into headers and is valid only until they change.
const std::string* HttpResponse::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

// On any error the caller's pointer is left null. If no handle can be made, the local curl goes
// out of scope and cleans the library up again.
Error NewCurlHttpClient(std::unique_ptr<HttpClient>* client) {
  client->reset();
  std::shared_ptr<CurlLibrary> curl;
  if (Error err = CurlLibrary::Load(&curl)) return err;
  CURL* handle = curl->easy_init();
  if (handle == nullptr) return Error("libcurl: cannot create a transfer handle");
  *client = std::make_unique<CurlHttpClient>(std::move(curl), handle);
  return Error();
}

}  // namespace quellor::paramstore
