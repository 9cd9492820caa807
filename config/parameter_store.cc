// Placeholder until the parameter-store client lands.
#include "config/parameter_store.h"

namespace quellor::config {

Error NewParameterStoreClient(std::unique_ptr<ParameterStoreClient>* client) {
  client->reset();
  return Error();
}

Error readParameterStore(ParameterStoreClient*, std::string_view, OptionMap*) {
  return Error("parameter store not available in this build");
}

}  // namespace quellor::config
