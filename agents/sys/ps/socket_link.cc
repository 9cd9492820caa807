#include "agents/sys/ps/socket_link.h"

#include <charconv>
#include <cstring>

#include "core/ascii.h"

namespace quellor::ps {

std::optional<std::uint64_t> ParseSocketLink(std::string_view link) {
  // The kernel writes a socket descriptor's link as "socket:[%lu]" of the
  // socket's inode: the reader's own readlink of a link it chose, not bytes
  // another process wrote. Taken only in exactly that form, one pass over at
  // most 29 bytes; the number is exact (no overflow, no leading zero), so the
  // text rebuilt from it is the kernel's, byte for byte.
  if (!link.starts_with(kSocketLinkPrefix) || !link.ends_with(']')) return std::nullopt;
  std::string_view digits = link.substr(kSocketLinkPrefix.size(), link.size() - kSocketLinkPrefix.size() - 1);
  if (digits.empty() || digits.size() > 20 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

SocketLinkText::SocketLinkText(std::uint64_t inode) {
  std::memcpy(text_, kSocketLinkPrefix.data(), kSocketLinkPrefix.size());
  char* end = std::to_chars(text_ + kSocketLinkPrefix.size(), text_ + sizeof text_ - 1, inode).ptr;
  *end++ = ']';
  size_ = static_cast<std::size_t>(end - text_);
}

}  // namespace quellor::ps
