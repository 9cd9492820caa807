/*
 * Signs an HTTP request with AWS Signature Version 4 by adding headers to it. SignRequest writes
 * the request in a canonical form, hashes it, and signs that hash with a key derived from the
 * secret, date, region and service. The signature covers the method, path, body and all headers
 * present at that time, so the caller must finish these first and sign again after a change.
 */
#include "config/paramstore/sigv4.h"

#include <algorithm>
#include <map>

#include "core/ascii.h"

namespace quellor::paramstore {
namespace {

// The value with leading and trailing blanks removed and inner runs of blanks
// made one space.
std::string TrimAll(std::string_view v) {
  std::string out;
  // Remembers a run of blanks until the next other character: in " a  b " the first run finds out
  // empty, the middle one becomes one space, and the last is never written.
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Every byte but the unreserved characters and "/" percent-encoded.
std::string CanonicalPath(std::string_view path) { return path.empty() ? "/" : PercentEncode(path, "/"); }

void RemoveHeader(HttpHeaders* headers, std::string_view lower_name) {
  std::erase_if(*headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, lower_name); });
}

}  // namespace

Error SignRequest(const Crypto& crypto, const Credentials& credentials, std::string_view region,
                  std::string_view service, std::time_t now, HttpRequest* request) {
  if (credentials.empty()) return Error("sign request: no credentials");
  std::tm tm{};
  if (gmtime_r(&now, &tm) == nullptr) return Error("sign request: bad time");
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string amz_date = stamp;
  const std::string date = amz_date.substr(0, 8);

  HttpHeaders& headers = request->headers;
  // Dropping headers of an earlier signature lets the same request be signed again without
  // duplicates.
  RemoveHeader(&headers, "authorization");
  RemoveHeader(&headers, "x-amz-date");
  RemoveHeader(&headers, "x-amz-security-token");
  bool have_host =
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return EqualsIgnoreCase(h.first, "host"); });
  // Host has to be in the list before signing so that it is covered; the HTTP client then finds it
  // and adds no second one.
  if (!have_host) headers.emplace_back("Host", request->url.Authority());
  headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.session_token.empty()) headers.emplace_back("X-Amz-Security-Token", credentials.session_token);

  // Header names in byte order, values of repeated names joined by ",".
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    std::string& slot = canonical[AsciiStrToLower(name)];
    if (!slot.empty()) slot.push_back(',');
    slot += TrimAll(value);
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : canonical) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  Sha256Digest digest;
  if (Error err = crypto.Sha256(request->body, &digest)) return err;
  // The lone "\n" after the path is the empty query line, as Url carries no query.
  const std::string canonical_request = request->method + "\n" + CanonicalPath(request->url.path) + "\n" + "\n" +
                                        canonical_headers + "\n" + signed_headers + "\n" + HexText(digest);
  if (Error err = crypto.Sha256(canonical_request, &digest)) return err;
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + HexText(digest);

  // The signing key: the secret, then the date, region, service and a fixed
  // terminator, each step keyed by the one before.
  std::string key = "AWS4" + credentials.secret_access_key;
  // The parts must match the order in scope, or the derived key would not fit the credential scope
  // sent along.
  for (std::string_view part : {std::string_view(date), region, service, std::string_view("aws4_request")}) {
    if (Error err = crypto.HmacSha256(key, part, &digest)) return err;
    // Copies the digest, because the next round overwrites it while reading the key.
    key.assign(DigestBytes(digest));
  }
  if (Error err = crypto.HmacSha256(key, string_to_sign, &digest)) return err;

  headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                                            ", SignedHeaders=" + signed_headers + ", Signature=" + HexText(digest));
  return Error();
}

}  // namespace quellor::paramstore
