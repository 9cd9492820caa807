/*
 * Reads address and port texts and writes them back in one uniform form. GetIPAndPort tells the
 * literal forms apart by a leading bracket and the number of colons, and leaves the address to
 * GetIP and the port to ParsePort. GetOrResolveBindStr tries that literal path first and turns to
 * SplitHostAndPort and the resolver only when it gives nothing. Failure travels as an empty value,
 * so callers test for that.
 */
#include "xnet/bind_str.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include "core/ascii.h"

namespace quellor::xnet {

bool ParsePort(std::string_view text, std::uint16_t* port) {
  std::uint64_t v = 0;
  // The range check comes before the narrowing cast: 65536 is refused instead of becoming 0, and
  // *port stays untouched.
  if (!ParseDecimal(text, &v) || v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

std::string FormatBindStr(const IP& ip, std::uint16_t port) {
  std::string s;
  if (ip.size() == 16) s.push_back('[');
  AppendIPText(&s, ip);
  s.append(ip.size() == 16 ? "]:" : ":");
  s.append(std::to_string(port));
  return s;
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPText(*ip) : std::string();
}

std::optional<IPAndPort> GetIPAndPort(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  IPAndPort r;
  if (text.front() == '[') {
    // "[::1]:8080" without its first character splits into "::1" and "8080"; the colons inside the
    // address don't match "]:".
    auto pieces = StrSplit(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return std::nullopt;
    if (!ParsePort(pieces[1], &r.port)) return std::nullopt;
    auto ip = GetIP(pieces[0]);
    if (!ip) return std::nullopt;
    r.ip = *ip;
    return r;
  }
  auto pieces = StrSplit(text, ":");
  // Seven characters is the shortest dotted IPv4 address, as in 1.1.1.1.
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    auto ip = GetIP(pieces[0]);
    if (!ParsePort(pieces[1], &r.port) || !ip) return std::nullopt;
    r.ip = *ip;
    return r;
  }
  // "0" is too short for GetIP, so it is handled here: "0:443" becomes [::]:443.
  if (pieces.size() == 2 && pieces[0] == "0" && !pieces[1].empty()) {
    if (!ParsePort(pieces[1], &r.port)) return std::nullopt;
    r.ip = IP::V6(std::array<std::uint8_t, 16>{});
    return r;
  }
  // Two or more colons mean a bare IPv6 address, whose last group is always taken as the port:
  // "fe80::1:2" is fe80::1 with port 2.
  if (pieces.size() >= 3) {
    auto last = text.rfind(':');
    if (!ParsePort(text.substr(last + 1), &r.port)) return std::nullopt;
    auto ip = GetIP(text.substr(0, last));
    if (!ip) return std::nullopt;
    r.ip = *ip;
    return r;
  }
  return std::nullopt;
}

std::string GetBindStr(std::string_view text) {
  auto r = GetIPAndPort(text);
  return r ? FormatBindStr(r->ip, r->port) : std::string();
}

HostAndPort SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  auto colon = text.rfind(':');
  // Refuses a missing colon, an empty host and an empty port.
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {};
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  HostAndPort r;
  // r.host is set only after the port parses, since an empty host is the failure sign.
  if (!ParsePort(text.substr(colon + 1), &r.port)) return {};
  r.host = std::string(host);
  return r;
}

std::optional<std::vector<std::string>> ResolveNothing(const std::string&) { return std::nullopt; }

std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve) {
  if (std::string b = GetBindStr(text); !b.empty()) return {b};
  HostAndPort hp = SplitHostAndPort(text);
  if (hp.host.empty()) return {};
  auto addrs = resolve(hp.host);
  if (!addrs) return {};
  std::vector<std::string> out;
  for (const std::string& a : *addrs) {
    // Answers that GetIP can't read are skipped, so the list may be shorter than the resolver's,
    // or empty.
    if (std::optional<IP> ip = GetIP(a)) out.push_back(FormatBindStr(*ip, hp.port));
  }
  return out;
}

}  // namespace quellor::xnet
