// Feeds arbitrary bytes to the helper's request decoder: every decode into a
// request slot must fail cleanly or succeed, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/quellor/types/records.h"
#include "stream/decoder.h"
#include "stream/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  static const bool registered = !types::RegisterRequestTypes();
  (void)registered;
  stream::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  stream::StreamDecoder dec(&source);
  // Every decode uses up input, so this ends; the bound is a second guard.
  for (int i = 0; i < 4096 && !dec.InputEnded(); ++i) {
    types::Quellor slot;
    Error err = dec.Decode(&slot);
    (void)err;
  }
  return 0;
}
