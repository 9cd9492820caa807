#include "config/parameter_store.h"

namespace quellor::config {

Error readParameterStore(ParameterStoreClient* client, std::string_view prefix_list, OptionMap* options) {
  options->clear();
  if (prefix_list.empty()) return Error();
  if (client == nullptr) return Error("failed to create ssm client");
  for (;;) {
    size_t comma = prefix_list.find(',');
    std::string_view piece = prefix_list.substr(0, comma);

    GetParametersByPathRequest request;
    request.path = std::string(piece);
    if (!request.path.ends_with('/')) request.path.push_back('/');
    request.with_decryption = true;
    for (;;) {
      std::optional<ParametersPage> page;
      if (Error err = client->GetParametersByPath(request, &page)) return err;
      if (!page) return Error("unexpected EOF");
      for (const std::optional<Parameter>& entry : page->parameters) {
        if (!entry) continue;
        const std::string name = entry->name.value_or("");
        if (name.size() <= request.path.size()) continue;
        std::string option = name.starts_with(request.path) ? name.substr(request.path.size()) : name;
        options->emplace(std::move(option), entry->value.value_or(""));  // keeps an earlier value
      }
      const std::string next = page->next_token.value_or("");
      if (next.empty() || next == request.next_token.value_or("")) break;
      request.next_token = next;
    }

    if (comma == std::string_view::npos) break;
    prefix_list.remove_prefix(comma + 1);
  }
  return Error();
}

}  // namespace quellor::config
