// Feeds arbitrary bytes to the reader of JSON option files, as the helper
// applies them to its options: each file is applied or refused with an
// error, in time linear in its size, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::Config cfg;
  cfg.Name = "quellor";
  cfg.EnvPrefix = "HW";
  cfg.Init();
  bool license = false;
  if (cfg.flags->DefineBool("license", &license, false, "Print the usage terms of this program")) std::abort();
  const Error applied = cfg.readJsonBuffer(bytes);
  // What the file decodes to decides: a document that is no object is refused.
  std::map<std::string, std::string> entries;
  const Error decoded = config::DecodeObjectTexts(bytes, &entries);
  if (decoded && !applied) std::abort();
  return 0;
}
