// The parameter-store source of options: the interface of a client for the
// GetParametersByPath operation, and readParameterStore, which turns a list of
// paths into an option map. The client itself lives in config/paramstore/.
#ifndef QUELLOR_CONFIG_PARAMETER_STORE_H_
#define QUELLOR_CONFIG_PARAMETER_STORE_H_

#include <cstddef>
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

// Bounds on one read of the store, over all paths of a prefix list together.
// A store that never stops paging, or that pages ever more or ever larger
// parameters, ends the read with an error that names the bound instead of
// keeping the program in its configuration for ever. Real hierarchies stay
// far below them: the service lists at most ten parameters a page.
struct ParameterStoreLimits {
  std::size_t max_pages = 1000;        // calls of GetParametersByPath
  std::size_t max_parameters = 10000;  // entries received, absent ones included
  std::size_t max_bytes = 16 << 20;    // bytes of the names and values received
};

// Reads every path of the comma-separated prefix list into *options: each
// piece, "/" appended unless it ends with one (an empty piece is "/"), is read
// page by page until the NextToken is empty or repeats; a name under the path
// gives the option named by the rest of it, and the first value seen for a
// name wins. An empty list makes no call. Returns the client's first error,
// after which no later path is read, "unexpected EOF" when a call gives no
// page, or, past one of the limits, "parameter store: more than ..." naming
// it; *options then holds what was read before.
Error readParameterStore(ParameterStoreClient* client, std::string_view prefix_list, OptionMap* options,
                         const ParameterStoreLimits& limits = {});

// The error of a read past limits.max_parameters while reading path; for a
// client that refuses a page with more entries than a whole read may take.
Error TooManyParameters(const ParameterStoreLimits& limits, std::string_view path);

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_PARAMETER_STORE_H_
