/*
 * Implements a parameter store client that sends GetParametersByPath as a signed JSON POST and
 * turns the answer into a page. NewSsmClient loads the profile, libcrypto and the HTTP client, and
 * Setup then settles what the settings alone can tell. The first successful Resolve completes
 * region, endpoint and credentials, which later calls reuse. SendWithRetries receives callbacks
 * for signing and for reading error codes, and ParsePage checks the body of a 200 answer. Resolve
 * writes this shared state without a lock, so calls on one client must not overlap.
 */
#include "config/paramstore/ssm_client.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "config/paramstore/crypto.h"
#include "config/paramstore/sigv4.h"

namespace quellor::paramstore {
namespace {

using config::GetParametersByPathRequest;
using config::Parameter;
using config::ParametersPage;

constexpr std::string_view kOperation = "ssm GetParametersByPath";

// The error code of a failed answer: the JSON "__type" without its namespace,
// else the x-amzn-ErrorType header without its detail.
std::string ServiceErrorCode(const HttpResponse& response, const nlohmann::json& body) {
  std::string code;
  if (body.is_object()) {
    if (auto it = body.find("__type"); it != body.end() && it->is_string()) code = it->get<std::string>();
    // Keeps what follows the last '#': "some.service#ThrottlingException" becomes
    // "ThrottlingException". Without a '#' the text stays whole.
    if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  }
  if (code.empty()) {
    // With no colon, find gives npos and substr keeps the whole value; "AccessDenied:detail" gives
    // "AccessDenied".
    if (const std::string* h = response.Header("x-amzn-errortype")) code = h->substr(0, h->find(':'));
  }
  return OneLine(code, 128);
}

std::string ServiceErrorText(const HttpResponse& response) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, for which
  // is_object() is false. An HTML page with status 502 and no error headers thus ends as "ssm
  // GetParametersByPath: service error (HTTP 502)".
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  std::string code = ServiceErrorCode(response, body);
  std::string message;
  if (body.is_object()) {
    // The first key that holds a string wins; one of another type is passed over, not reported.
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        message = OneLine(it->get<std::string>());
        break;
      }
    }
  }
  std::string text(kOperation);
  text += ": ";
  text += code.empty() ? "service error" : code;
  if (!message.empty()) text += ": " + message;
  text += " (HTTP " + std::to_string(response.status);
  if (const std::string* id = response.Header("x-amzn-requestid")) text += ", request id " + OneLine(*id, 128);
  text += ")";
  return text;
}

// An optional text field: absent and null count as absent.
bool OptionalText(const nlohmann::json& object, const char* key, std::optional<std::string>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // False means a value of the wrong type. The early returns leave out as it was, so callers pass
  // an empty optional.
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

class SsmClient : public config::ParameterStoreClient {
 public:
  SsmClient(Environment env, Profile profile, SsmClientOptions options, std::unique_ptr<HttpClient> http,
            std::shared_ptr<const Crypto> crypto)
      : env_(std::move(env)),
        profile_(std::move(profile)),
        options_(std::move(options)),
        http_(std::move(http)),
        crypto_(std::move(crypto)),
        imds_(env_, http_.get(), options_.credentials) {}

  // Must succeed before the first call. A region that is still empty is no error here; Resolve
  // then asks the instance metadata.
  Error Setup() {
    if (Error err = RegionFromSettings(env_, profile_, &region_)) return err;
    // An endpoint from the environment is checked now; the regional one may
    // have to wait for the region.
    if (Error err = ServiceEndpoint(env_, "SSM", "ssm", region_, &endpoint_, &endpoint_from_env_);
        err && (endpoint_from_env_ || !region_.empty())) {
      return err;
    }
    return Error();
  }

  // Fetches a single page; the caller passes the NextToken of one page to get the next. The page
  // stays empty on an error, but also on success when a 200 answer has a blank body, so an empty
  // page alone does not mean failure.
  Error GetParametersByPath(const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) override {
    page->reset();
    if (Error err = Resolve()) return WithContext(err, kOperation);

    nlohmann::json body = {{"Path", request.Path}, {"WithDecryption", request.WithDecryption}};
    // Without a token the key is left out, not sent as null.
    if (request.NextToken) body["NextToken"] = *request.NextToken;
    HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = endpoint_;
    http_request.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                            {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
    // The protocol carries UTF-8 only; another path is not silently altered.
    try {
      http_request.body = body.dump();
    } catch (const nlohmann::json::exception&) {
      return Error(std::string(kOperation) + ": path is not valid UTF-8");
    }

    // Signing is a callback so that the clock is read when the request is signed, not when it is
    // built. A signature made once would age while retries wait.
    auto sign = [this](HttpRequest* r) {
      return SignRequest(*crypto_, credentials_, region_, "ssm", std::time(nullptr), r);
    };
    auto error_code = [](const HttpResponse& r) {
      return ServiceErrorCode(r, nlohmann::json::parse(r.body, nullptr, false));
    };
    HttpResponse response;
    if (Error err =
            SendWithRetries(*http_, options_.http, options_.retry, &http_request, &response, sign, error_code)) {
      return WithContext(err, kOperation);
    }
    // SendWithRetries can succeed with a failed status, so the status is checked here. Even
    // another 2xx counts as an error.
    if (response.status != 200) return Error(ServiceErrorText(response));
    if (Error err = ParsePage(response.body, page)) return WithContext(err, kOperation);
    return Error();
  }

 private:
  // Finds what the first call needs: region, endpoint and credentials.
  Error Resolve() {
    // The flag is set only at the end, so a failed credential lookup is tried again at the next
    // call, while after a success no lookup is repeated.
    if (resolved_) return Error();
    if (region_.empty()) {
      if (Error err = RegionFromInstanceMetadata(&imds_, &region_)) return err;
      // The lookup can succeed without finding a region, so emptiness is checked apart from the
      // error.
      if (region_.empty()) {
        return Error("no region: set AWS_REGION, AWS_DEFAULT_REGION or the region of profile " + profile_.name);
      }
      // An endpoint from the environment stands whatever the region is; the regional one can only
      // be built now.
      if (!endpoint_from_env_) {
        if (Error err = ServiceEndpoint(env_, "SSM", "ssm", region_, &endpoint_)) return err;
      }
    }
    // Credentials come last because their lookup takes region_, which the block above may just
    // have filled.
    if (Error err =
            ResolveCredentials(env_, profile_, region_, http_.get(), &imds_, options_.credentials, &credentials_)) {
      return err;
    }
    resolved_ = true;
    return Error();
  }

  // Members are initialized in this order, not in that of the constructor's list. imds_ is built
  // from env_, http_ and options_, so it must stay below them; it is also destroyed before them.
  Environment env_;
  Profile profile_;
  SsmClientOptions options_;
  std::unique_ptr<HttpClient> http_;
  std::shared_ptr<const Crypto> crypto_;
  InstanceMetadata imds_;
  std::string region_;
  Url endpoint_;
  // Tells Setup whether an endpoint error is final, and Resolve whether endpoint_ still depends on
  // the region.
  bool endpoint_from_env_ = false;
  bool resolved_ = false;
  Credentials credentials_;
};

}  // namespace

// The page is set only after the whole body has passed, so an error never leaves a partial one.
Error ParsePage(std::string_view body, std::optional<ParametersPage>* page) {
  page->reset();
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error();  // nothing at all
  // The text gives only the length, which keeps the body, with its possibly decrypted values, out
  // of error messages.
  const std::string malformed = "malformed answer (HTTP 200, " + std::to_string(body.size()) + " bytes)";
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Error(malformed);
  ParametersPage result;
  if (!OptionalText(j, "NextToken", &result.NextToken)) return Error(malformed);
  // Missing or null Parameters still give a page, one without entries: "{}" yields an empty list,
  // while a blank body yields no page.
  if (auto it = j.find("Parameters"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error(malformed);
    for (const nlohmann::json& entry : *it) {
      if (entry.is_null()) {
        // A null entry adds a default element, so positions match the answer: [null,
        // {"Name":"/a"}] gives two elements, the second with a Name and no Value.
        result.Parameters.emplace_back();
        continue;
      }
      if (!entry.is_object()) return Error(malformed);
      Parameter p;
      if (!OptionalText(entry, "Name", &p.Name) || !OptionalText(entry, "Value", &p.Value)) return Error(malformed);
      result.Parameters.emplace_back(std::move(p));
    }
  }
  *page = std::move(result);
  return Error();
}

// The client is handed over only once Setup has succeeded; on an error it stays null.
Error NewSsmClient(const Environment& env, SsmClientOptions options,
                   std::unique_ptr<config::ParameterStoreClient>* client) {
  client->reset();
  ApplyMaxAttempts(env, &options.retry);
  // This must follow ApplyMaxAttempts, so that credential lookups get the same limit. It replaces
  // a limit that the caller set in options.credentials.
  options.credentials.retry.max_attempts = options.retry.max_attempts;
  if (const std::string* bundle = env.Get("AWS_CA_BUNDLE")) options.http.ca_bundle = *bundle;

  Profile profile;
  if (Error err = LoadProfile(env, &profile)) return err;
  std::shared_ptr<const Crypto> crypto;
  if (Error err = Crypto::Load(&crypto)) return err;
  std::unique_ptr<HttpClient> http;
  if (Error err = NewCurlHttpClient(&http)) return err;

  auto ssm =
      std::make_unique<SsmClient>(env, std::move(profile), std::move(options), std::move(http), std::move(crypto));
  if (Error err = ssm->Setup()) return err;
  *client = std::move(ssm);
  return Error();
}

Error NewParameterStoreClient(std::unique_ptr<config::ParameterStoreClient>* client) {
  return NewSsmClient(Environment::FromProcess(), SsmClientOptions(), client);
}

}  // namespace quellor::paramstore
