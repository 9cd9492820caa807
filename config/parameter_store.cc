/*
 * Reads options from a parameter store by walking each path of a comma-separated list page by page
 * through a ParameterStoreClient. The three counters are declared outside the loop over paths, so
 * the limits apply to the whole read. Results go into the caller's map as they arrive, which is
 * why an error leaves the earlier ones in place.
 */
#include "config/parameter_store.h"

#include <fmt/format.h>

#include "core/ascii.h"

namespace quellor::config {
namespace {

Error PastLimit(std::string_view what, std::size_t limit, std::string_view path) {
  return Error(ErrorCode::kInvalid, fmt::format("parameter store: more than {} {} (reading {})", limit, what, path));
}

}  // namespace

Error TooManyParameters(const ParameterStoreLimits& limits, std::string_view path) {
  return PastLimit("parameters", limits.max_parameters, path);
}

Error readParameterStore(ParameterStoreClient* client, std::string_view prefix_list, OptionMap* options,
                         const ParameterStoreLimits& limits) {
  options->clear();
  if (prefix_list.empty()) return Error();
  if (client == nullptr) return Error("failed to create ssm client");
  std::size_t pages = 0;
  std::size_t parameters = 0;
  std::size_t bytes = 0;
  for (std::string_view piece : StrSplit(prefix_list, ",")) {
    GetParametersByPathRequest request;
    request.Path = std::string(piece);
    if (!request.Path.ends_with('/')) request.Path.push_back('/');
    request.WithDecryption = true;
    for (;;) {
      // Tested before the call, so a read that needs exactly max_pages pages succeeds.
      if (pages == limits.max_pages) return PastLimit("pages", limits.max_pages, request.Path);
      ++pages;
      std::optional<ParametersPage> page;
      if (Error err = client->GetParametersByPath(request, &page)) return err;
      if (!page) return Error("unexpected EOF");
      for (const std::optional<Parameter>& entry : page->Parameters) {
        // Counted before the check for an absent entry, so a store sending only absent entries
        // still reaches the limit.
        if (++parameters > limits.max_parameters) return TooManyParameters(limits, request.Path);
        if (!entry) continue;
        const std::string name = entry->Name.value_or("");
        // Skipped and duplicate names count too, as the bound is on what was received.
        bytes += name.size() + (entry->Value ? entry->Value->size() : 0);
        if (bytes > limits.max_bytes) {
          return PastLimit("bytes of parameter names and values", limits.max_bytes, request.Path);
        }
        if (name.size() <= request.Path.size()) continue;
        std::string option = name.starts_with(request.Path) ? name.substr(request.Path.size()) : name;
        options->emplace(std::move(option), entry->Value.value_or(""));  // keeps an earlier value
      }
      const std::string next = page->NextToken.value_or("");
      // Compares with the token just sent; asking again with the same one could loop.
      if (next.empty() || next == request.NextToken.value_or("")) break;
      request.NextToken = next;
    }
  }
  return Error();
}

}  // namespace quellor::config
