/*
 * Compares a file's permission bits, as text, with the one accepted pattern, and puts both in the
 * error when they differ.
 */
#include "agents/quellor/types/check_exe.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/format.h"

namespace quellor {

// Bit 0400 shifted right by i walks from the owner's read bit to the others' execute bit: 0500
// gives "r-x------".
std::string PermissionText(unsigned mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i];
  }
  return out;
}

Error CheckExePermissions(std::string_view path) {
  static constexpr std::string_view kExpected = "r-x------";
  // stat() needs a terminating NUL, which a string_view does not promise.
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return WithContext(SystemError("stat", path, errno), fmt::format("Could not stat() file {}", Quote(path)));
  }
  const std::string perms = PermissionText(st.st_mode & 0777u);
  if (perms == kExpected) return Error();
  return Error(ErrorCode::kInvalid, fmt::format("File permissions for {} are {} and expected {}", Quote(path),
                                                Quote(perms), Quote(kExpected)));
}

}  // namespace quellor
