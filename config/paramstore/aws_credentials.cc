/*
 * Finds credentials by asking five sources in a fixed order: environment variables, the shared
 * files, a web identity token exchanged at STS, a container endpoint and the instance metadata
 * service. A source answers kNotFound when it is not set up, which passes the search on; success
 * or another error ends it. The HTTP sources go through SendWithRetries, which reports an HTTP
 * status as an answer, so they check the status themselves. InstanceMetadata keeps state between
 * calls: its first request fetches a session token, and once the service proves switched off or
 * unreachable, later lookups give up early.
 */
#include "config/paramstore/aws_credentials.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/ascii.h"

namespace quellor::paramstore {
namespace {

constexpr std::size_t kTokenFileLimit = 64 << 10;

// What a source gives when it has no credentials to offer: the chain goes on
// to the next one. Never shown.
Error NoneHere(std::string_view source) {
  return Error(ErrorCode::kNotFound, "no credentials in " + std::string(source));
}

// An empty value counts as missing, as it does for environment variables. The pointer refers into
// the section, so the map must outlive it.
const std::string* ProfileValue(const std::map<std::string, std::string>& section, const std::string& key) {
  auto it = section.find(key);
  return it == section.end() || it->second.empty() ? nullptr : &it->second;
}

// A key pair from two settings; one without the other is an error, neither
// is kNotFound.
Result<Credentials> KeyPair(const std::string* id, const std::string* secret, const std::string* token,
                            std::string_view source) {
  // A session token alone does not count as credentials: with neither key set the source is simply
  // passed over.
  if (id == nullptr && secret == nullptr) return NoneHere(source);
  // Half a pair stops the whole search, so that a forgotten setting does not silently lead to
  // another identity from a later source.
  if (id == nullptr || secret == nullptr) {
    return Error("incomplete credentials in " + std::string(source) + ": " +
                 (id == nullptr ? "access key id" : "secret access key") + " missing");
  }
  return Credentials{*id, *secret, token != nullptr ? *token : "", std::string(source)};
}

Result<Credentials> FromEnvironment(const Environment& env) {
  return KeyPair(env.Get("AWS_ACCESS_KEY_ID"), env.Get("AWS_SECRET_ACCESS_KEY"), env.Get("AWS_SESSION_TOKEN"),
                 "the environment");
}

Result<Credentials> FromProfile(const Profile& profile) {
  const auto& c = profile.credentials;
  Result<Credentials> from_credentials =
      KeyPair(ProfileValue(c, "aws_access_key_id"), ProfileValue(c, "aws_secret_access_key"),
              ProfileValue(c, "aws_session_token"), "profile " + profile.name + " of " + profile.credentials_path);
  // The config file is consulted only when the credentials file has neither key. Halves are not
  // combined: an id here with the secret in the config file is an error.
  if (from_credentials.code() != ErrorCode::kNotFound) return from_credentials;
  const auto& f = profile.config;
  return KeyPair(ProfileValue(f, "aws_access_key_id"), ProfileValue(f, "aws_secret_access_key"),
                 ProfileValue(f, "aws_session_token"), "profile " + profile.name + " of " + profile.config_path);
}

// A token from a file named by a setting, without its trailing white space.
// `what` leads the error texts.
Result<std::string> TokenFromFile(const std::string& path, std::string_view what) {
  Result<std::string> token = ReadSmallFile(path, kTokenFileLimit);
  // The kNotFound of the read must not get out as it is: the chain would take it for a source with
  // nothing to offer and hide the wrong path.
  if (token.code() == ErrorCode::kNotFound) {
    return Error(std::string(what) + ": token file " + path + " does not exist");
  }
  if (!token.ok()) return WithContext(token.error(), what);
  // Stripping only shortens the end, so cutting to the stripped length is enough. A final line
  // break would otherwise become part of the token.
  token->resize(StripTrailingAsciiWhitespace(*token).size());
  return token;
}

// application/x-www-form-urlencoded text of one value.
std::string FormEncode(std::string_view s) { return PercentEncode(s); }

// Decodes the five named XML entities and numeric references to ASCII; others stay as written.
// Decoded output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
std::string DecodeEntities(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    out.append(s.substr(0, amp));
    if (amp == std::string_view::npos) break;
    s = s.substr(amp);
    size_t semi = s.find(';');
    // Without a semicolon the entity is empty and matches nothing below, so the "&" is copied
    // literally.
    std::string_view entity = semi == std::string_view::npos ? std::string_view() : s.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (auto [name, c] : kNamed) {
      if (entity == name) {
        out.push_back(c);
        done = true;
      }
    }
    if (!done && entity.size() >= 2 && entity.size() <= 8 && entity[0] == '#') {
      bool hex = entity[1] == 'x';
      std::string digits(entity.substr(hex ? 2 : 1));
      char* end = nullptr;
      // "#x26" gives the digits "26", in base 16 the code 38, which is "&". With no digits `end`
      // stays null and the test below fails.
      unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // Stray characters after the digits are refused. Codes from 0x80 up would need several bytes
      // in UTF-8, so they are left undecoded.
      if (end != nullptr && *end == '\0' && code > 0 && code < 0x80) {
        out.push_back(static_cast<char>(code));
        done = true;
      }
    }
    // Only the "&" is consumed, so an entity further on is still found: in "&foo&lt;" the first
    // try reads "foo&lt", and the rest then decodes to "foo<".
    if (!done) {
      out.push_back('&');
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(semi + 1);
  }
  return out;
}

// Credentials from a web identity token, through AssumeRoleWithWebIdentity.
Result<Credentials> FromWebIdentity(const Environment& env, const Profile& profile, std::string_view region,
                                    HttpClient* http, const CredentialOptions& options) {
  const std::string* token_file = env.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string* role_arn = env.Get("AWS_ROLE_ARN");
  const std::string* session = env.Get("AWS_ROLE_SESSION_NAME");
  // The token file decides where the three settings come from, and they are taken as a set: when
  // it comes from the profile, AWS_ROLE_ARN and AWS_ROLE_SESSION_NAME are not used.
  if (token_file == nullptr) {
    token_file = ProfileValue(profile.config, "web_identity_token_file");
    role_arn = ProfileValue(profile.config, "role_arn");
    session = ProfileValue(profile.config, "role_session_name");
    if (token_file == nullptr) return NoneHere("web identity");
  }
  if (role_arn == nullptr) return Error("web identity: a token file is set but no role ARN");

  Result<std::string> token = TokenFromFile(*token_file, "web identity");
  if (!token.ok()) return token.error();
  // The service requires a session name; the time in milliseconds tells sessions apart when none
  // is configured.
  std::string session_name = session != nullptr
                                 ? *session
                                 : "quellor-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::system_clock::now().time_since_epoch())
                                                                   .count());

  HttpRequest request;
  request.method = "POST";
  // With no region the global host is used, since ServiceEndpoint refuses an empty region unless a
  // variable names the endpoint.
  Error err = region.empty() ? ParseUrl("https://sts.amazonaws.com", &request.url)
                             : ServiceEndpoint(env, "STS", "sts", region, &request.url);
  if (err) return WithContext(err, "web identity");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // The values are encoded because a role ARN holds ":" and "/", and a reserved character such as
  // "&" would otherwise end its field early.
  request.body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + FormEncode(*role_arn) +
                 "&RoleSessionName=" + FormEncode(session_name) + "&WebIdentityToken=" + FormEncode(*token);
  // A copy, so the CA bundle from the environment applies to this call only.
  HttpOptions http_options = options.sts;
  if (const std::string* bundle = env.Get("AWS_CA_BUNDLE")) http_options.ca_bundle = *bundle;
  HttpResponse response;
  // Lets the retry logic see a throttling code, which can arrive with a status that is not retried
  // by itself.
  auto error_code = [](const HttpResponse& r) { return XmlElementText(r.body, "Code").value_or(""); };
  // No prepare step is given: this call is not signed, as the token in the body is what proves the
  // identity.
  if (Error send = SendWithRetries(*http, http_options, options.retry, &request, &response, nullptr, error_code)) {
    return WithContext(send, "web identity");
  }
  if (response.status != 200) {
    std::string code = XmlElementText(response.body, "Code").value_or("");
    std::string message = XmlElementText(response.body, "Message").value_or("");
    std::string text = "web identity: AssumeRoleWithWebIdentity: ";
    // Code and message come from the remote side, so they are cut and kept to one line before
    // entering the error text.
    text += code.empty() ? "HTTP " + std::to_string(response.status) : OneLine(code, 128);
    if (!message.empty()) text += ": " + OneLine(message);
    return Error(text);
  }
  // The search is narrowed to this block first, so equally named elements elsewhere are not picked
  // up. The raw form is needed: decoding here and again in the fields would decode entities twice.
  std::optional<std::string_view> block = XmlElementRaw(response.body, "Credentials");
  std::optional<std::string> id, secret, session_token;
  if (block) {
    id = XmlElementText(*block, "AccessKeyId");
    secret = XmlElementText(*block, "SecretAccessKey");
    session_token = XmlElementText(*block, "SessionToken");
  }
  // A missing session token is tolerated, a missing or empty key is not.
  if (!id || !secret || id->empty() || secret->empty()) {
    return Error("web identity: AssumeRoleWithWebIdentity: malformed answer (HTTP 200)");
  }
  return Credentials{*id, *secret, session_token.value_or(""), "web identity"};
}

// The authorization token travels with the request, so a scheme other than https is accepted only
// for loopback hosts and a few fixed addresses. IPv6 hosts are compared without brackets.
bool IsAllowedContainerHost(const Url& url) {
  if (url.scheme == "https") return true;
  const std::string& h = url.host;
  return h == "localhost" || h == "::1" || h.starts_with("127.") || h == "169.254.170.2" || h == "169.254.170.23" ||
         h == "fd00:ec2::23";
}

Result<Credentials> FromContainer(const Environment& env, HttpClient* http, const CredentialOptions& options) {
  const std::string* relative = env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string* full = env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (relative == nullptr && full == nullptr) return NoneHere("container credentials");

  HttpRequest request;
  // The relative URI wins when both are set. Its host comes from the options, so the host check
  // applies only to the full URI.
  if (relative != nullptr) {
    // Without the leading slash the text could run on into the host part of the base.
    if (!relative->starts_with("/")) return Error("container credentials: relative URI must begin with /");
    if (Error err = ParseUrl(options.container_base + *relative, &request.url)) {
      return WithContext(err, "container credentials");
    }
  } else {
    if (Error err = ParseUrl(*full, &request.url)) return WithContext(err, "container credentials");
    if (!IsAllowedContainerHost(request.url)) {
      return Error("container credentials: " + request.url.Text() +
                   " is neither https nor a loopback or container host address");
    }
  }

  std::string token;
  // The file takes precedence over the variable and is read on every call, so a token replaced on
  // disk is picked up.
  if (const std::string* token_file = env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    Result<std::string> from_file = TokenFromFile(*token_file, "container credentials");
    if (!from_file.ok()) return from_file.error();
    token = std::move(*from_file);
  } else if (const std::string* t = env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    token = *t;
  }
  // A line break would end the header and start another one. File tokens have lost their trailing
  // breaks by now; a variable's value has not, so there even a final one is refused.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return Error("container credentials: authorization token holds a line break");
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", token);

  HttpResponse response;
  if (Error err = SendWithRetries(*http, options.container, options.retry, &request, &response)) {
    return WithContext(err, "container credentials");
  }
  if (response.status != 200) {
    std::string text = "container credentials: " + request.url.Text() + ": HTTP " + std::to_string(response.status);
    // Parsing without exceptions: a body that is not JSON gives a discarded value, is_object() is
    // false, and the error shows just the status.
    nlohmann::json j = nlohmann::json::parse(response.body, nullptr, false);
    if (j.is_object()) {
      for (const char* key : {"message", "Message"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) text += ": " + OneLine(it->get<std::string>());
      }
    }
    return Error(text);
  }
  Credentials credentials;
  if (Error err = CredentialsFromJson(response.body, "container credentials", &credentials)) return err;
  return credentials;
}

Result<Credentials> FromInstanceMetadata(InstanceMetadata* imds) {
  Result<std::string> roles = imds->Get("meta-data/iam/security-credentials/");
  // Passes kNotFound on unchanged, so a machine without the service counts as a source with
  // nothing to offer.
  if (!roles.ok()) return roles.error();
  std::string_view role = *roles;
  // The answer lists role names one per line, and the first is used: "a\nb" gives "a".
  role = role.substr(0, role.find('\n'));
  role = StripTrailingAsciiWhitespace(role);
  if (role.empty()) return NoneHere("instance metadata");
  // The name becomes part of a URL path, so characters that could add a segment, query, fragment
  // or escape are refused, as are blanks and control characters.
  if (role.find_first_of("/?#%") != std::string_view::npos ||
      std::any_of(role.begin(), role.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
    return Error("instance metadata: unusable role name");
  }
  Result<std::string> body = imds->Get("meta-data/iam/security-credentials/" + std::string(role));
  if (!body.ok()) return body.error();
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_object()) {
    // The service can report a failure inside an HTTP 200 answer. Checking this first gives its
    // own code instead of "malformed answer"; an answer without the field goes on to the normal
    // parsing.
    if (auto it = j.find("Code"); it != j.end() && it->is_string() && *it != "Success") {
      return Error("instance metadata: credentials of role " + std::string(role) +
                   " not available: " + OneLine(it->get<std::string>(), 64));
    }
  }
  Credentials credentials;
  if (Error err = CredentialsFromJson(*body, "instance metadata", &credentials)) return err;
  return credentials;
}

}  // namespace

// Invalid JSON, a missing key and a value that is not a string all end up as empty text, so the
// one check on the result covers them. The output is written only on success.
Error CredentialsFromJson(std::string_view body, std::string_view source, Credentials* credentials) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  auto text = [&](const char* key) -> std::string {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::string(source)};
  if (c.empty()) return Error(std::string(source) + ": malformed answer");
  *credentials = std::move(c);
  return Error();
}

// A plain text search, not an XML parser: the opening tag must match exactly, without attributes,
// and the first closing tag after it ends the element. In "<Code>Denied</Code>" the text runs from
// 6 to 12. The result points into xml, which must outlive it.
std::optional<std::string_view> XmlElementRaw(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start, end - start);
}

std::optional<std::string> XmlElementText(std::string_view xml, std::string_view tag) {
  std::optional<std::string_view> raw = XmlElementRaw(xml, tag);
  if (!raw) return std::nullopt;
  return DecodeEntities(*raw);
}

// Only reads settings and sends nothing. Values that do not parse or are out of range leave the
// given options in force.
InstanceMetadata::InstanceMetadata(const Environment& env, HttpClient* http, const CredentialOptions& options)
    : http_(http), options_(options.metadata), attempts_(options.metadata_attempts) {
  if (env.IsTrue("AWS_EC2_METADATA_DISABLED")) {
    enabled_ = false;
    return;
  }
  if (const std::string* t = env.Get("AWS_METADATA_SERVICE_TIMEOUT")) {
    char* end = nullptr;
    double seconds = std::strtod(t->c_str(), &end);
    if (end != nullptr && *end == '\0' && seconds > 0 && seconds <= 60) {
      // Fractions are allowed, so 0.25 becomes 250 ms. Rounding up keeps a tiny value such as
      // 0.0004 at 1 ms instead of 0.
      auto ms = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
      options_.connect_timeout = options_.total_timeout = ms;
    }
  }
  if (const std::string* n = env.Get("AWS_METADATA_SERVICE_NUM_ATTEMPTS")) {
    // Exactly one digit is accepted; "10" leaves the number of attempts as it was.
    if (n->size() == 1 && (*n)[0] >= '1' && (*n)[0] <= '9') attempts_ = (*n)[0] - '0';
  }
  std::string base = "http://169.254.169.254";
  // An explicit endpoint wins over the mode, which only chooses between the default addresses.
  if (const std::string* endpoint = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    base = *endpoint;
  } else if (const std::string* mode = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
             mode != nullptr && (*mode == "IPv6" || *mode == "ipv6")) {
    base = "http://[fd00:ec2::254]";
  }
  while (base.ends_with("/")) base.pop_back();
  // A constructor cannot return an error, so it is kept for Get to report.
  if (Error err = ParseUrl(base, &base_)) setup_error_ = WithContext(err, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
}

// Turns a failed connection, a timeout or a broken transfer into the unreachable_ flag and returns
// no error. Callers must therefore test the flag before they read the response. Other transport
// errors are returned.
Error InstanceMetadata::Send(HttpRequest* request, HttpResponse* response) {
  RetryPolicy policy;
  policy.max_attempts = attempts_;
  policy.base_delay = std::chrono::milliseconds(100);
  policy.max_delay = std::chrono::milliseconds(1000);
  Error err = SendWithRetries(*http_, options_, policy, request, response);
  if (err && (response->failure == HttpFailure::kConnect || response->failure == HttpFailure::kTimeout ||
              response->failure == HttpFailure::kBroken)) {
    unreachable_ = true;  // not on an instance, or the service is blocked
    return Error();
  }
  if (err) return WithContext(err, "instance metadata");
  return Error();
}

Error InstanceMetadata::FetchToken() {
  // Set before sending, so the token is asked for once, whatever comes of it.
  token_tried_ = true;
  HttpRequest request;
  request.method = "PUT";
  request.url = base_;
  request.url.path = "/latest/api/token";
  request.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  HttpResponse response;
  if (Error err = Send(&request, &response)) return err;
  if (unreachable_) return Error();
  if (response.status == 200) {
    token_ = std::string(StripTrailingAsciiWhitespace(response.body));
    // The token is sent back as a header value, so one with a line break inside is dropped and
    // requests go out without it.
    if (token_.find_first_of("\r\n") != std::string::npos) token_.clear();
  } else if (response.status == 403) {
    enabled_ = false;  // the instance turned the service off
  } else if (response.status == 400) {
    return Error("instance metadata: session token refused (HTTP 400)");
  }
  // Any other answer: the service predates session tokens; ask without one.
  return Error();
}

Result<std::string> InstanceMetadata::Get(std::string_view path) {
  const Error not_here(ErrorCode::kNotFound, "instance metadata: /latest/" + std::string(path) + ": not available");
  // Comes before the setup error: with the service disabled, a lookup reports "not available" and
  // no more.
  if (!enabled_) return not_here;
  if (setup_error_) return setup_error_;
  if (!token_tried_) {
    if (Error err = FetchToken()) return err;
  }
  // Fetching the token may have shown the service to be off or unreachable; stopping here spares a
  // second round of timeouts.
  if (!available()) return not_here;
  HttpRequest request;
  request.url = base_;
  request.url.path = "/latest/" + std::string(path);
  if (!token_.empty()) request.headers = {{"X-aws-ec2-metadata-token", token_}};
  HttpResponse response;
  if (Error err = Send(&request, &response)) return err;
  // The flag matters because Send gives no error for an unreachable service, and the response then
  // holds no usable status.
  if (unreachable_ || response.status == 404) return not_here;
  if (response.status != 200) {
    return Error("instance metadata: /latest/" + std::string(path) + ": HTTP " + std::to_string(response.status));
  }
  // The body is a member, which a plain return would copy.
  return std::move(response.body);
}

Error RegionFromInstanceMetadata(InstanceMetadata* imds, std::string* region) {
  region->clear();
  Result<std::string> body = imds->Get("meta-data/placement/region");
  // No region to be had is not an error: the caller sees success with an empty region.
  if (body.code() == ErrorCode::kNotFound) return Error();
  if (!body.ok()) return body.error();
  std::string r(StripTrailingAsciiWhitespace(*body));
  // The region later becomes part of a host name, so the remote answer passes the same check as a
  // configured one.
  if (Error err = CheckRegion(r)) return WithContext(err, "instance metadata");
  *region = std::move(r);
  return Error();
}

Error ResolveCredentials(const Environment& env, const Profile& profile, std::string_view region, HttpClient* http,
                         InstanceMetadata* imds, const CredentialOptions& options, Credentials* credentials) {
  // Each source in turn: the first that has credentials, or fails, ends the search.
  const std::function<Result<Credentials>()> sources[] = {
      [&] { return FromEnvironment(env); },
      [&] { return FromProfile(profile); },
      [&] { return FromWebIdentity(env, profile, region, http, options); },
      [&] { return FromContainer(env, http, options); },
      [&] { return FromInstanceMetadata(imds); },
  };
  // The sources are functions, so a later one sends no request until those before it have come up
  // empty.
  for (const auto& source : sources) {
    Result<Credentials> found = source();
    if (found.ok()) {
      *credentials = std::move(*found);
      return Error();
    }
    // A source that is set up but fails ends the search, so its error is seen instead of a vague
    // "no credentials found".
    if (found.code() != ErrorCode::kNotFound) return found.error();
  }
  // Reached only after instance metadata was asked too, so available() reflects what that attempt
  // found out.
  return Error("no credentials found: looked in the environment, profile " + profile.name + " of " +
               profile.credentials_path + " and " + profile.config_path +
               ", web identity, container credentials and instance metadata" +
               (imds->available() ? "" : " (" + std::string(imds->unavailable_reason()) + ")"));
}

}  // namespace quellor::paramstore
