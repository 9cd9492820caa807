// The parameter store's client: GetParametersByPath over HTTPS with the JSON
// protocol, signed requests, retries, and the cloud tools' default discovery
// of region, endpoint and credentials.
//
// A program that reads options from the parameter store installs the client
// factory in its configuration:
//
//   cfg.newSsmClient = paramstore::NewParameterStoreClient;
#ifndef QUELLOR_CONFIG_PARAMSTORE_SSM_CLIENT_H_
#define QUELLOR_CONFIG_PARAMSTORE_SSM_CLIENT_H_

#include <memory>

#include "config/paramstore/aws_config.h"
#include "config/paramstore/aws_credentials.h"
#include "config/paramstore/http_client.h"
#include "config/parameter_store.h"
#include "core/error.h"

namespace quellor::paramstore {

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
Error NewSsmClient(const Environment& env, SsmClientOptions options,
                   std::unique_ptr<config::ParameterStoreClient>* client);

// Creates a client with the default discovery of region, credentials and
// endpoint from the process environment and the shared config files: the
// factory for config::Config::newSsmClient. Returns the error of setting up
// the connection settings. The client loads libcurl and libcrypto;
// destroying it releases them.
Error NewParameterStoreClient(std::unique_ptr<config::ParameterStoreClient>* client);

// The page that an answer body describes. An empty body gives no page;
// a body that is not a page gives an error.
Error ParsePage(std::string_view body, std::optional<config::ParametersPage>* page);

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_SSM_CLIENT_H_
