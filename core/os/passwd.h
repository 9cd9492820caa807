// The user database's passwd file (passwd(5)), read as text.
//
// The helper and quellorctl never ask the C library for users (getpwuid and
// the rest): those calls go through NSS, which loads shared modules named in
// /etc/nsswitch.conf, and a fully static executable (the portable build) can
// only load them from the C library it was built with, not the host's — it
// aborts where the modules differ. What they need of a user (its name, its
// home directory) is in the passwd file, which every host has: users that
// only a directory service knows are not found there, and callers fall back
// as they would for an unknown user.
#ifndef QUELLOR_CORE_OS_PASSWD_H_
#define QUELLOR_CORE_OS_PASSWD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::os {

struct PasswdEntry {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
};

// The most bytes taken from a passwd file: a bigger file is refused.
inline constexpr std::size_t kPasswdFileLimit = 16 << 20;
inline constexpr std::string_view kPasswdPath = "/etc/passwd";

// The first entry of text (a passwd file) with this uid, kNotFound when there
// is none. A usable line has seven fields separated by ":", a name without
// control characters, and uid and gid in decimal digits (at most
// 4294967294); other lines are skipped, as are the "+" and "-" lines of the
// compat format. Linear in the text's length; allocates only the entry.
Result<PasswdEntry> FindPasswdEntry(std::string_view text, std::uint32_t uid);

// FindPasswdEntry on the file at path, a regular file of at most
// kPasswdFileLimit bytes.
Result<PasswdEntry> LookUpPasswdEntry(std::uint32_t uid, const std::string& path = std::string(kPasswdPath));

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_PASSWD_H_
