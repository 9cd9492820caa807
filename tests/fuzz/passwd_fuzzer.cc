// Feeds arbitrary passwd files to the reader of the user database: each
// lookup finds an entry or nothing, in time linear in the file, never a
// crash. An entry found carries the uid asked for, a clean name that came
// from the file, and fields that hold no separator or line break.
//
// Input: four bytes of the uid to look for (little-endian), then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/os/passwd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  if (size < 4) return 0;
  const std::uint32_t uid = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                            static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  for (std::uint32_t want : {uid, 0u}) {
    Result<os::PasswdEntry> e = os::FindPasswdEntry(text, want);
    if (!e.ok()) {
      if (e.code() != ErrorCode::kNotFound) std::abort();
      continue;
    }
    if (e->uid != want || e->name.empty() || text.find(e->name + ":") == std::string_view::npos) std::abort();
    for (std::string_view field : {std::string_view(e->name), std::string_view(e->home)}) {
      if (field.find_first_of(":\n") != std::string_view::npos) std::abort();
    }
    for (unsigned char c : e->name) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
