#include "config/paramstore/aws_config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/os/environment.h"
#include "core/os/os.h"
#include "core/os/passwd.h"
#include "core/utf8.h"

namespace quellor::paramstore {
namespace {

// $HOME, else the user's entry in the passwd file, read as text
// (core/os/passwd.h: no NSS, which a static build cannot load).
std::string HomeDirectory(const Environment& env) {
  if (const std::string* home = env.Get("HOME")) return *home;
  Result<os::PasswdEntry> entry = os::LookUpPasswdEntry(geteuid());
  return entry.ok() ? entry->home : "";
}

// The file named by the variable, else the default under the home directory;
// a leading "~/" stands for the home directory.
std::string SharedFilePath(const Environment& env, std::string_view variable, std::string_view default_name) {
  const std::string* set = env.Get(variable);
  std::string path = set != nullptr ? *set : "~/.aws/" + std::string(default_name);
  // substr(1) drops only the "~" and keeps the slash: with the home directory "/home/u",
  // "~/.aws/config" becomes "/home/u/.aws/config". Forms such as "~name/" are left as they are.
  if (path.starts_with("~/")) path = HomeDirectory(env) + path.substr(1);
  return path;
}

// A missing file has no sections.
Error ReadSections(const std::string& path, SharedFileSections* sections) {
  Result<std::string> text = ReadSmallFile(path, 1 << 20);
  if (text.code() == ErrorCode::kNotFound) return Error();
  if (!text.ok()) return text.error();
  ParseSharedFile(*text, sections);
  return Error();
}

}  // namespace

Environment Environment::FromProcess() {
  std::map<std::string, std::string> vars;
  for (const std::string& entry : os::EnvironmentEntries()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". If a name occurs twice, emplace
    // keeps the first.
    vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return Environment(std::move(vars));
}

// The pointer refers to the string inside this Environment, so it must not outlive it. Callers can
// take a non-null result to be non-empty.
const std::string* Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

bool Environment::IsTrue(std::string_view name) const {
  const std::string* v = Get(name);
  return v != nullptr && EqualsIgnoreCase(StripAsciiWhitespace(*v), "true");
}

// Adds to *sections without clearing it. A section that appears twice is merged, and a later value
// for the same key replaces the earlier one. Keys are lowercased, section names are not. Settings
// ahead of the first header are dropped.
void ParseSharedFile(std::string_view text, SharedFileSections* sections) {
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline, nl is npos and substr takes the whole rest.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;  // blank or nested
    if (line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without "]" clears current, so the lines under it are dropped instead of landing
      // in the section before. The pointer stays valid while sections are added, because std::map
      // does not move its elements.
      current = close == std::string_view::npos
                    ? nullptr
                    : &(*sections)[std::string(StripAsciiWhitespace(line.substr(1, close - 1)))];
      continue;
    }
    size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // A comment may follow a value after a blank.
    for (size_t i = 1; i < value.size(); ++i) {
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = value.substr(0, i);
        break;
      }
    }
    std::string key = AsciiStrToLower(StripAsciiWhitespace(line.substr(0, eq)));
    if (!key.empty()) (*current)[key] = std::string(StripAsciiWhitespace(value));
  }
}

Error LoadProfile(const Environment& env, Profile* profile) {
  *profile = Profile();
  if (const std::string* name = env.Get("AWS_PROFILE")) {
    profile->name = *name;
    // Remembers that the profile was asked for by name. Only then is a missing profile an error,
    // and that includes AWS_PROFILE set to "default".
    profile->named = true;
  } else {
    profile->name = "default";
  }
  profile->config_path = SharedFilePath(env, "AWS_CONFIG_FILE", "config");
  profile->credentials_path = SharedFilePath(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");

  SharedFileSections config;
  SharedFileSections credentials;
  if (Error err = ReadSections(profile->config_path, &config)) return err;
  if (Error err = ReadSections(profile->credentials_path, &credentials)) return err;

  bool found = false;
  // The config file names profiles "profile NAME"; the default one may also
  // be just "default".
  std::vector<std::string> config_sections = {"profile " + profile->name};
  // Placed first because emplace below keeps the first value of a key: where "default" and
  // "profile default" both set one, "default" wins, and keys found in only one of them are still
  // taken.
  if (profile->name == "default") config_sections.insert(config_sections.begin(), "default");
  for (const std::string& section : config_sections) {
    auto it = config.find(section);
    if (it == config.end()) continue;
    found = true;
    for (const auto& [k, v] : it->second) profile->config.emplace(k, v);
  }
  // The credentials file uses the bare profile name, without the "profile " prefix.
  if (auto it = credentials.find(profile->name); it != credentials.end()) {
    found = true;
    profile->credentials = it->second;
  }
  if (profile->named && !found) {
    return Error("profile " + profile->name + " not found in " + profile->config_path + " or " +
                 profile->credentials_path);
  }
  return Error();
}

// ServiceEndpoint places the region between two dots of a host name, so only lowercase letters,
// digits and inner hyphens pass; a dot, a slash or an uppercase letter is refused. OneLine keeps
// the rejected text short and on one line in the message.
Error CheckRegion(std::string_view region) {
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-' &&
            std::all_of(region.begin(), region.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!ok) return Error("invalid region " + OneLine(region, 64));
  return Error();
}

// The first source that has a region decides: an invalid AWS_REGION is an error and does not fall
// back to AWS_DEFAULT_REGION or the profile. Finding no region is a success with *region empty, so
// callers have to check for that.
Error RegionFromSettings(const Environment& env, const Profile& profile, std::string* region) {
  region->clear();
  if (const std::string* r = env.Get("AWS_REGION")) {
    *region = *r;
  } else if (const std::string* d = env.Get("AWS_DEFAULT_REGION")) {
    *region = *d;
  } else if (auto it = profile.config.find("region"); it != profile.config.end()) {
    *region = it->second;
  }
  if (region->empty()) return Error();
  if (Error err = CheckRegion(*region)) {
    region->clear();
    return err;
  }
  return Error();
}

Error ServiceEndpoint(const Environment& env, std::string_view service_id, std::string_view host_prefix,
                      std::string_view region, Url* url, bool* from_environment) {
  if (from_environment != nullptr) *from_environment = false;
  if (!env.IsTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    // The variable for the one service comes before the general one. A value that does not parse
    // ends the search with an error naming the variable, instead of moving on to the next. The
    // region is not checked on this route, so it may be empty.
    for (const std::string& name : {"AWS_ENDPOINT_URL_" + std::string(service_id), std::string("AWS_ENDPOINT_URL")}) {
      const std::string* value = env.Get(name);
      if (value == nullptr) continue;
      if (Error err = ParseUrl(*value, url)) return WithContext(err, name);
      if (from_environment != nullptr) *from_environment = true;
      return Error();
    }
  }
  if (Error err = CheckRegion(region)) return err;
  std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return ParseUrl("https://" + std::string(host_prefix) + "." + std::string(region) + "." + domain, url);
}

Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes) {
  return os::ReadFile(path, {.max_bytes = max_bytes, .refuse_longer = true, .regular_only = true});
}

std::string OneLine(std::string_view text, std::size_t max_bytes) {
  std::string out(text.substr(0, CutAtCharacter(text, max_bytes)));
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for being
    // below 0x20; the cast keeps the bytes of multi-byte characters intact.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// Picks a random wait between 0 and a cap that doubles with each retry, counted from 1. With a
// base of 100 ms and a maximum of 1000 ms, retry 3 has a cap of 400 ms, and retry 5 would reach
// 1600 ms and is held to 1000. Doubling stops once the maximum is reached, so a high retry number
// does not keep growing the cap.
std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry) {
  long long cap = policy.base_delay.count();
  for (int i = 1; i < retry && cap < policy.max_delay.count(); ++i) cap *= 2;
  cap = std::min<long long>(cap, policy.max_delay.count());
  if (cap <= 0) return std::chrono::milliseconds(0);
  std::random_device rd;
  std::uniform_int_distribution<long long> pick(0, cap);
  return std::chrono::milliseconds(pick(rd));
}

// Accepts 1 to 10. Anything else, such as "0", "11", a longer text or one that is not a number,
// leaves the policy as it was.
void ApplyMaxAttempts(const Environment& env, RetryPolicy* policy) {
  const std::string* v = env.Get("AWS_MAX_ATTEMPTS");
  std::uint64_t n = 0;
  if (v == nullptr || v->size() > 2 || !ParseDecimal(*v, &n)) return;
  if (n >= 1 && n <= 10) policy->max_attempts = static_cast<int>(n);
}

bool IsRetryable(const HttpResponse& response, std::string_view error_code) {
  switch (response.failure) {
    case HttpFailure::kConnect:
    case HttpFailure::kBroken:
      return true;
    case HttpFailure::kNone:
      break;
    default:
      return false;  // a time-out is not retried: start-up would wait too long
  }
  // 501 is left out, as a server that does not implement the request will not do so on the next
  // attempt.
  if (response.status == 429 || (response.status >= 500 && response.status != 501 && response.status < 600)) {
    return true;
  }
  static constexpr std::array<std::string_view, 14> kTransient = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "IDPCommunicationError",
  };
  // Reached for the other statuses, where throttling may be told only by the error code: a 400
  // with "ThrottlingException" is retried. An empty code matches nothing.
  return std::find(kTransient.begin(), kTransient.end(), error_code) != kTransient.end();
}

}  // namespace quellor::paramstore

namespace quellor::paramstore {

// Success means a 2xx status. When the last attempt got an answer with another status, the
// returned Error is empty as well, so callers must look at response->status. max_attempts includes
// the first try: 3 allows two waits, and 1 or less means a single attempt.
Error SendWithRetries(HttpClient& http, const HttpOptions& options, const RetryPolicy& policy, HttpRequest* request,
                      HttpResponse* response, const PrepareRequestFn& prepare, const ErrorCodeFn& error_code) {
  for (int attempt = 1;; ++attempt) {
    if (prepare) {
      // Runs before every attempt, so the request can be brought up to date for each one; its
      // failure ends the loop without a retry.
      if (Error err = prepare(request)) return err;
    }
    Error err = http.Do(*request, options, response);
    bool success = !err && response->status >= 200 && response->status < 300;
    if (success) return Error();
    // The code is extracted only when an answer arrived; after a transport error, IsRetryable
    // decides by response->failure.
    std::string code = (!err && error_code) ? error_code(*response) : std::string();
    if (attempt >= policy.max_attempts || !IsRetryable(*response, code)) {
      if (err && attempt > 1) {
        return Error(err.code(), err.message() + " (after " + std::to_string(attempt) + " attempts)", err.errnum());
      }
      return err;
    }
    std::this_thread::sleep_for(BackoffDelay(policy, attempt));
  }
}

}  // namespace quellor::paramstore
