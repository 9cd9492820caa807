// Request signing for the cloud's web services (Signature Version 4 with
// HMAC-SHA-256), and the credentials it signs with.
#ifndef QUELLOR_CONFIG_PARAMSTORE_SIGV4_H_
#define QUELLOR_CONFIG_PARAMSTORE_SIGV4_H_

#include <ctime>
#include <string>
#include <string_view>

#include "config/paramstore/crypto.h"
#include "config/paramstore/http_client.h"
#include "core/error.h"

namespace quellor::paramstore {

// A key pair, with the session token of temporary credentials. Never log or
// print these; `source` says where they came from and may be shown.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::string source;         // e.g. "environment", "shared credentials file"

  bool empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

// Signs request in place for service in region at time now: replaces any
// Authorization, X-Amz-Date and X-Amz-Security-Token headers, adds Host when
// missing, and signs every header the request then has, with the body's
// SHA-256. The request's URL must have no query.
Error SignRequest(const Crypto& crypto, const Credentials& credentials, std::string_view region,
                  std::string_view service, std::time_t now, HttpRequest* request);

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_SIGV4_H_
