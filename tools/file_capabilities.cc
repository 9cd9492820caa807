/*
 * Turns the security.capability attribute of a file into 64-bit capability sets and such sets into
 * text. Reading fetches the raw bytes and passes them to the decoder, which needs no file and
 * accepts only the exact size of each known revision. The naming works on any set, whether it came
 * from a file or a process status.
 */
#include "tools/file_capabilities.h"

#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/xattr.h>

#include <cerrno>
#include <iterator>

namespace quellor::check {
namespace {

// capabilities(7), by number.
constexpr std::string_view kCapabilityNames[] = {
    "chown",
    "dac_override",
    "dac_read_search",
    "fowner",
    "fsetid",
    "kill",
    "setgid",
    "setuid",
    "setpcap",
    "linux_immutable",
    "net_bind_service",
    "net_broadcast",
    "net_admin",
    "net_raw",
    "ipc_lock",
    "ipc_owner",
    "sys_module",
    "sys_rawio",
    "sys_chroot",
    "sys_ptrace",
    "sys_pacct",
    "sys_admin",
    "sys_boot",
    "sys_nice",
    "sys_resource",
    "sys_time",
    "sys_tty_config",
    "mknod",
    "lease",
    "audit_write",
    "audit_control",
    "setfcap",
    "mac_override",
    "mac_admin",
    "syslog",
    "wake_alarm",
    "block_suspend",
    "audit_read",
    "perfmon",
    "bpf",
    "checkpoint_restore",
};

// The caller must make sure that four bytes exist at the offset. The highest byte goes in first:
// 01 00 00 02 gives 0x02000001, revision 2 with the effective flag. The cast keeps bytes from 0x80
// up from being sign-extended.
std::uint32_t LittleEndian32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// After the four-byte magic come pairs of 32-bit words, permitted then inheritable. Revision 1 has
// one pair (12 bytes), revision 2 two (20), and revision 3 adds the root uid at offset 20 (24).
Result<FileCapabilities> DecodeFileCapabilities(std::string_view a) {
  if (a.size() < 4) return Error(ErrorCode::kInvalid, "security.capability: too short");
  const std::uint32_t magic = LittleEndian32(a, 0);
  FileCapabilities caps;
  caps.effective = (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0;
  std::size_t pairs = 0;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      pairs = 1;
      if (a.size() != XATTR_CAPS_SZ_1) pairs = 0;
      break;
    case VFS_CAP_REVISION_2:
      pairs = a.size() == XATTR_CAPS_SZ_2 ? 2 : 0;
      break;
    case VFS_CAP_REVISION_3:
      pairs = a.size() == XATTR_CAPS_SZ_3 ? 2 : 0;
      if (pairs) caps.rootid = LittleEndian32(a, 4 + 8 * 2);
      break;
    default:
      return Error(ErrorCode::kInvalid, fmt::format("security.capability: unknown revision {:#x}", magic >> 24));
  }
  // No pairs here means a known revision with the wrong size, so the reads below stay within the
  // attribute.
  if (pairs == 0) return Error(ErrorCode::kInvalid, fmt::format("security.capability: {} bytes", a.size()));
  for (std::size_t i = 0; i < pairs; ++i) {
    // The second pair holds capabilities 32 to 63. Widening before the shift keeps its bits, which
    // a 32-bit shift by 32 could not.
    caps.permitted |= std::uint64_t{LittleEndian32(a, 4 + 8 * i)} << (32 * i);
    caps.inheritable |= std::uint64_t{LittleEndian32(a, 8 + 8 * i)} << (32 * i);
  }
  return caps;
}

Result<FileCapabilities> ReadFileCapabilities(const std::string& path) {
  char buf[64];
  // The largest accepted form has 24 bytes; an attribute beyond 64 fails with ERANGE rather than
  // being cut short.
  const ssize_t n = ::getxattr(path.c_str(), "security.capability", buf, sizeof buf);
  if (n < 0) {
    // Saved first, since building the message may change errno.
    const int errnum = errno;
    Error err = SystemError("getxattr", "security.capability", errnum);
    if (errnum == ENODATA) return Error(ErrorCode::kNotFound, err.message(), errnum);
    return err;
  }
  return DecodeFileCapabilities(std::string_view(buf, static_cast<std::size_t>(n)));
}

// 0x80004 has bits 2 and 19 and gives "cap_dac_read_search,cap_sys_ptrace". A bit past the table
// keeps its number, as in "cap_45", so an unknown capability still shows.
std::string CapabilityNames(std::uint64_t set) {
  std::string out;
  for (int cap = 0; cap < 64; ++cap) {
    if (!(set & (std::uint64_t{1} << cap))) continue;
    if (!out.empty()) out += ',';
    out += "cap_";
    out += static_cast<std::size_t>(cap) < std::size(kCapabilityNames) ? std::string(kCapabilityNames[cap])
                                                                       : std::to_string(cap);
  }
  return out.empty() ? "none" : out;
}

}  // namespace quellor::check
