// File capabilities as quellorctl check reads them: the security.capability
// attribute of a file, decoded (revisions 1, 2 and 3), and a set's
// capabilities named as getcap names them.
#ifndef QUELLOR_TOOLS_FILE_CAPABILITIES_H_
#define QUELLOR_TOOLS_FILE_CAPABILITIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::check {

// The capabilities of a file, from its security.capability attribute.
struct FileCapabilities {
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  bool effective = false;
  std::optional<std::uint32_t> rootid;  // revision 3: the user namespace's root
};
// Decodes the attribute (revisions 1, 2 and 3); kInvalid for anything else.
Result<FileCapabilities> DecodeFileCapabilities(std::string_view attribute);

// The attribute of the file at path, decoded. Failures read "getxattr
// security.capability: <system message>" (a file without the attribute:
// errnum ENODATA, a missing file: ENOENT, both kNotFound), or say why the
// attribute cannot be decoded (kInvalid).
Result<FileCapabilities> ReadFileCapabilities(const std::string& path);

// The capabilities of a set as getcap writes them: "cap_dac_read_search,
// cap_sys_ptrace", numbers without a name as "cap_40"; "none" for none.
std::string CapabilityNames(std::uint64_t set);

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_FILE_CAPABILITIES_H_
