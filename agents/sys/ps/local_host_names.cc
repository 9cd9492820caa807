/*
 * Tells whether a name is on a fixed list or equals the machine's own name, which OfThisMachine
 * reads from the system and lower-cases; names are compared byte for byte.
 */
#include "agents/sys/ps/local_host_names.h"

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

LocalHostNames LocalHostNames::OfThisMachine() {
  char buf[HOST_NAME_MAX + 2] = {};
  // The zeroed buffer keeps its last byte out of the call, so a name cut short still ends in a
  // NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return LocalHostNames();
  return LocalHostNames(AsciiStrToLower(StripAsciiWhitespace(buf)));
}

bool LocalHostNames::Contains(std::string_view name) const {
  return name == host_name_ ||
         std::find(kFixedLocalHostNames.begin(), kFixedLocalHostNames.end(), name) != kFixedLocalHostNames.end();
}

}  // namespace quellor::ps
