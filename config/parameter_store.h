// The parameter-store source of options: the interface of a client for the
// GetParametersByPath operation, and readParameterStore, which turns a list of
// paths into an option map. The client itself lives in config/paramstore/.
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

// The fields of the service's request and answer records keep the service's
// names.
struct GetParametersByPathRequest {
  std::string Path;
  bool WithDecryption = true;
  std::optional<std::string> NextToken;  // absent on the first call
};

// One parameter entry; an absent text counts as empty.
struct Parameter {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

// One page of an answer; absent entries are kept as absent.
struct ParametersPage {
  std::vector<std::optional<Parameter>> Parameters;
  std::optional<std::string> NextToken;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // Fetches one page. On success *page holds the page, or nothing when the
  // call gave no page at all.
  virtual Error GetParametersByPath(const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) = 0;
};

// Reads every path of the comma-separated prefix list into *options: each
// piece, "/" appended unless it ends with one (an empty piece is "/"), is read
// page by page until the NextToken is empty or repeats; a name under the path
// gives the option named by the rest of it, and the first value seen for a
// name wins. An empty list makes no call. Returns the client's first error,
// after which no later path is read, or "unexpected EOF" when a call gives no
// page; *options then holds what was read before.
Error readParameterStore(ParameterStoreClient* client, std::string_view prefix_list, OptionMap* options);

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_PARAMETER_STORE_H_
