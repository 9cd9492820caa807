// The parameter-store source of options: a client for the GetParametersByPath
// operation, and readParameterStore, which turns a list of paths into an
// option map.
#ifndef QUELLOR_CONFIG_PARAMETER_STORE_H_
#define QUELLOR_CONFIG_PARAMETER_STORE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_map.h"
#include "core/error.h"

namespace quellor::config {

struct GetParametersByPathRequest {
  std::string path;
  bool with_decryption = true;
  std::optional<std::string> next_token;  // absent on the first call
};

// One parameter entry; an absent text counts as empty.
struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

// One page of an answer; absent entries are kept as absent.
struct ParametersPage {
  std::vector<std::optional<Parameter>> parameters;
  std::optional<std::string> next_token;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // Fetches one page. On success *page holds the page, or nothing when the
  // call gave no page at all.
  virtual Error GetParametersByPath(const GetParametersByPathRequest& request,
                                    std::optional<ParametersPage>* page) = 0;
};

// Creates a client with the default discovery of region, credentials and
// endpoint. Returns the error of setting up the connection settings; on
// success *client may still be empty when no client could be made.
Error NewParameterStoreClient(std::unique_ptr<ParameterStoreClient>* client);

// Reads every path of the comma-separated prefix list into *options (the first
// path that yields a name wins). Returns the client's first error.
Error readParameterStore(ParameterStoreClient* client, std::string_view prefix_list, OptionMap* options);

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_PARAMETER_STORE_H_
