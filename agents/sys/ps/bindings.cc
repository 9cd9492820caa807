/*
 * Normalises listen addresses, gives them a text form and decides which host names count as local.
 * sanitizedBinds makes the bind strings that a Bindings record holds, String() joins them, and
 * Equal compares records by that text, so the order of the binds matters. LocalHostNames looks in
 * a fixed table and at one name that OfThisMachine asks the system for.
 */
#include "agents/sys/ps/bindings.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/ascii.h"

namespace quellor::ps {
namespace {

constexpr std::array<std::string_view, 12> kFixedLocalHostNames = {
    "",
    "localhost",
    "localhost.localdomain",
    "127.0.0.1",
    "localhost6",
    "localhost6.localdomain6",
    "ip6-localhost",
    "ip6-loopback",
    "ip6-localnet",
    "ip6-mcastprefix",
    "ip6-allnodes",
    "ip6-allrouters",
};

}  // namespace

std::string Bindings::String() const {
  std::string joined;
  for (std::size_t i = 0; i < bind.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(bind[i]);
  }
  if (namespace_.empty()) return joined;
  return namespace_ + "@(" + joined + ")";
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) { return String(a) == String(b); }

std::vector<std::string> sanitizedBinds(const std::vector<std::string>& addrs, bool sort,
                                        const xnet::Resolver& resolve) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const std::string& a : addrs) {
    if (!sort) {
      std::string b = xnet::GetBindStr(a);
      // One bad text discards the binds gathered so far, so a caller never gets a partial list.
      if (b.empty()) return {};
      out.push_back(std::move(b));
    } else {
      // A host name may resolve to several addresses, so out can grow longer than addrs.
      std::vector<std::string> bs = xnet::GetOrResolveBindStr(a, resolve);
      if (bs.empty()) return {};
      for (auto& b : bs) out.push_back(std::move(b));
    }
  }
  if (sort) std::sort(out.begin(), out.end());
  return out;
}

LocalHostNames LocalHostNames::OfThisMachine() {
  // gethostname() is given one byte less than the buffer, so the last byte stays zero and the text
  // is terminated even if the name was cut.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return LocalHostNames();
  return LocalHostNames(AsciiStrToLower(StripAsciiWhitespace(buf)));
}

bool LocalHostNames::Contains(std::string_view name) const {
  return name == host_name_ ||
         std::find(kFixedLocalHostNames.begin(), kFixedLocalHostNames.end(), name) != kFixedLocalHostNames.end();
}

}  // namespace quellor::ps
