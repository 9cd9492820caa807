// The parameter store's client: GetParametersByPath over HTTPS with the JSON
// protocol, signed requests, retries, and the cloud tools' default discovery
// of region, endpoint and credentials.
#ifndef QUELLOR_CONFIG_SSM_CLIENT_H_
#define QUELLOR_CONFIG_SSM_CLIENT_H_

#include <memory>

#include "config/aws_config.h"
#include "config/aws_credentials.h"
#include "config/http_client.h"
#include "config/parameter_store.h"
#include "core/error.h"

namespace quellor::config {

struct SsmClientOptions {
  HttpOptions http = MakeHttpOptions(std::chrono::milliseconds(3000), std::chrono::milliseconds(10000), 8 << 20);
  RetryPolicy retry;
  CredentialOptions credentials;
};

// Creates a client from the settings in env (see aws_config.h and
// aws_credentials.h). Loads libcrypto and libcurl; fails when they cannot be
// loaded, when a setting is invalid, or when the shared files cannot be read.
// Region and credentials that need a remote source are looked up at the
// first call. AWS_MAX_ATTEMPTS and AWS_CA_BUNDLE adjust the options.
Error NewSsmClient(const Environment& env, SsmClientOptions options, std::unique_ptr<ParameterStoreClient>* client);

// The page that an answer body describes. An empty body gives no page;
// a body that is not a page gives an error.
Error ParsePage(std::string_view body, std::optional<ParametersPage>* page);

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_SSM_CLIENT_H_
