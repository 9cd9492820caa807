// CheckExePermissions: the helper runs only from an executable file whose
// permission bits are exactly r-x------ (capabilities are granted to the file,
// so nobody but its owner may run or change it).
#ifndef QUELLOR_AGENTS_QUELLOR_TYPES_CHECK_EXE_H_
#define QUELLOR_AGENTS_QUELLOR_TYPES_CHECK_EXE_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor {

// The nine permission bits of mode as "rwxrwxrwx" with "-" for clear bits;
// the file type and the set-id and sticky bits play no part.
std::string PermissionText(unsigned mode);

// Succeeds when the file at path (links followed) has the permission bits
// r-x------; otherwise says what it found.
Error CheckExePermissions(std::string_view path);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_TYPES_CHECK_EXE_H_
