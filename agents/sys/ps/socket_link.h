// The link of a socket descriptor under /proc/PID/fd: "socket:[N]", N the
// socket's inode, the number the kernel's socket tables show in their inode
// column. Read from the kernel's own readlink of a descriptor, and written
// again from the number for the log lines that quote it.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_LINK_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_LINK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quellor::ps {

inline constexpr std::string_view kSocketLinkPrefix = "socket:[";
// The longest socket link: the prefix, 20 digits and the bracket.
inline constexpr std::size_t kMaxSocketLinkBytes = kSocketLinkPrefix.size() + 20 + 1;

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
