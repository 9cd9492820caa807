#include "config/parameter_store.h"

#include "core/ascii.h"

namespace quellor::config {

Error readParameterStore(ParameterStoreClient* client, std::string_view prefix_list, OptionMap* options) {
  options->clear();
  if (prefix_list.empty()) return Error();
  if (client == nullptr) return Error("failed to create ssm client");
  for (std::string_view piece : StrSplit(prefix_list, ",")) {
    GetParametersByPathRequest request;
    request.Path = std::string(piece);
    if (!request.Path.ends_with('/')) request.Path.push_back('/');
    request.WithDecryption = true;
    for (;;) {
      std::optional<ParametersPage> page;
      if (Error err = client->GetParametersByPath(request, &page)) return err;
      if (!page) return Error("unexpected EOF");
      for (const std::optional<Parameter>& entry : page->Parameters) {
        if (!entry) continue;
        const std::string name = entry->Name.value_or("");
        if (name.size() <= request.Path.size()) continue;
        std::string option = name.starts_with(request.Path) ? name.substr(request.Path.size()) : name;
        options->emplace(std::move(option), entry->Value.value_or(""));  // keeps an earlier value
      }
      const std::string next = page->NextToken.value_or("");
      if (next.empty() || next == request.NextToken.value_or("")) break;
      request.NextToken = next;
    }
  }
  return Error();
}

}  // namespace quellor::config
