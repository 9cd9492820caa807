// Feeds arbitrary answers of the parameter store to the reading of option
// prefixes: each answer body is parsed as a GetParametersByPath page and the
// pages are applied as the helper applies them, with the bounds of a read.
// A read ends with options or an error, never a crash.
//
// Input: the answer bodies, one per call, separated by the byte 0x1e; when
// they run out the store answers no page.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/option_map.h"
#include "config/parameter_store.h"
#include "config/paramstore/ssm_client.h"

namespace {

using namespace quellor;

class PlayedBack : public config::ParameterStoreClient {
 public:
  explicit PlayedBack(std::string_view answers) : rest_(answers) {}

  Error GetParametersByPath(const config::GetParametersByPathRequest&,
                            std::optional<config::ParametersPage>* page) override {
    page->reset();
    if (!rest_) return Error();
    const std::size_t end = rest_->find('\x1e');
    const std::string_view body = rest_->substr(0, end);
    rest_ = end == std::string_view::npos ? std::nullopt : std::optional(rest_->substr(end + 1));
    return paramstore::ParsePage(body, page);
  }

 private:
  std::optional<std::string_view> rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PlayedBack store(std::string_view(reinterpret_cast<const char*>(data), size));
  config::OptionMap options;
  (void)config::readParameterStore(&store, "/app,/app/deep/", &options);
  return 0;
}
