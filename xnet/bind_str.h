// Address texts and bind strings.
//
// A bind string is an IPv4 address in dotted decimal, ":" and the port in
// decimal (127.0.0.1:8080), or an IPv6 address in square brackets, ":" and the
// port ([::1]:8080). An IPv4-mapped IPv6 address is written as plain IPv4.
//
// None of these functions reports an error: unusable input gives the empty
// result. Only GetOrResolveBindStr does input/output (the host-name resolver).
#ifndef QUELLOR_XNET_BIND_STR_H_
#define QUELLOR_XNET_BIND_STR_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/ip.h"

namespace quellor::xnet {

// The address of text, optionally in square brackets: IPv4 and IPv4-mapped
// addresses as 4 bytes, other IPv6 addresses as 16 bytes.
std::optional<IP> GetIP(std::string_view text);
// The produced text of GetIP(text), or "".
std::string GetIPStr(std::string_view text);

struct IPAndPort {
  IP ip;
  std::uint16_t port = 0;
};
// A literal address and port: "a.b.c.d:port", "[v6]:port", a bare IPv6 address
// followed by ":port" (the last group is the port), or "0:port" for every
// address (the IPv6 unspecified address).
std::optional<IPAndPort> GetIPAndPort(std::string_view text);

// The bind string of a literal address and port, or "".
std::string GetBindStr(std::string_view text);
// The bind string of ip and port: "a.b.c.d:port" for 4 bytes, "[v6]:port" for
// 16 (an IPv4-mapped address stays IPv6 here; GetIP unmaps).
std::string FormatBindStr(const IP& ip, std::uint16_t port);

struct HostAndPort {
  std::string host;  // empty when the text was unusable
  std::uint16_t port = 0;
};
// Splits "host:port" at the last ":"; the host may be a name, and loses one
// leading "[" and one trailing "]".
HostAndPort SplitHostAndPort(std::string_view text);

// Resolves a host name into address texts; nothing when the lookup fails.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
// All addresses of host from the system's resolver (IPv4 and IPv6 alike), in
// its order. Through the C library's NSS: the helper and quellorctl never
// call it (xnet/resolve.cc).
std::optional<std::vector<std::string>> SystemResolve(const std::string& host);
// Resolves nothing: every name fails, and nothing outside is asked.
std::optional<std::vector<std::string>> ResolveNothing(const std::string& host);

// The bind string of a literal address and port as a list of one; otherwise
// one bind string per address that the host resolves to (in the resolver's
// order, duplicates kept); an empty list when neither works.
std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve = SystemResolve);

// Whether text is one or more decimal digits with a value of at most 65535.
bool ParsePort(std::string_view text, std::uint16_t* port);

}  // namespace quellor::xnet

#endif  // QUELLOR_XNET_BIND_STR_H_
