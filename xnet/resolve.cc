// SystemResolve (xnet/bind_str.h).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "xnet/bind_str.h"
#include "xnet/ip.h"

// The system's resolver, in a file of its own: the static helper and
// quellorctl must not link it (getaddrinfo goes through NSS, which a static
// executable cannot load from the host), and a static archive's member is
// linked only when something calls into it.
namespace quellor::xnet {

std::optional<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IPText(IP::V4(std::span<const std::uint8_t, 4>(
          reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4))));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      out.push_back(IPText(IP::V6(std::span<const std::uint8_t, 16>(
          reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16))));
    }
  }
  return out;
}

}  // namespace quellor::xnet
