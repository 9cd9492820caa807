// A descriptor's entry under /proc/PID/fd: its name, the descriptor's
// number, and, for a socket, its link "socket:[N]", N the socket's inode,
// the number the kernel's socket tables show in their inode column. Names
// and links are read from the kernel's own listing and readlink of the
// directory, and the link is written again from the number for the log
// lines that quote it.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_LINK_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_LINK_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ascii.h"

namespace quellor::ps {

inline constexpr std::string_view kSocketLinkPrefix = "socket:[";
// The longest socket link: the prefix, 20 digits and the bracket.
inline constexpr std::size_t kMaxSocketLinkBytes = kSocketLinkPrefix.size() + 20 + 1;

// A descriptor's name as a number: decimal digits without a leading zero
// ("0" aside), below 2^31. Inline: a look parses every name of a process's
// descriptor directory.
inline bool ParseDescriptorName(const char* name, std::uint32_t* fd) {
  std::uint64_t n = 0;
  std::size_t len = 0;
  for (; name[len] != '\0'; ++len) {
    if (!IsAsciiDigit(name[len]) || len == 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(name[len] - '0');
  }
  if (len == 0 || (name[0] == '0' && len > 1) || n > INT32_MAX) return false;
  *fd = static_cast<std::uint32_t>(n);
  return true;
}

// The inode of a descriptor link that reads exactly "socket:[N]", N in
// plain decimal (no sign, no leading zero) within 64 bits: the kernel's text
// for a socket descriptor, and the only one it writes for one. Nothing for
// any other text.
std::optional<std::uint64_t> ParseSocketLink(std::string_view link);

// The link of the socket with inode, as the kernel writes it, and its inode
// text within it.
class SocketLinkText {
 public:
  explicit SocketLinkText(std::uint64_t inode);
  SocketLinkText(const SocketLinkText&) = delete;
  SocketLinkText& operator=(const SocketLinkText&) = delete;

  std::string_view link() const { return std::string_view(text_, size_); }
  std::string_view inode() const { return link().substr(kSocketLinkPrefix.size(), size_ - kSocketLinkPrefix.size() - 1); }

 private:
  char text_[kMaxSocketLinkBytes];
  std::size_t size_ = 0;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_LINK_H_
