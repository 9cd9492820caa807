// The result of bindings discovery: a process's listen addresses as bind
// strings, and the tag of the network namespace they were found in; the
// normalisation of raw address texts into bind strings; and the set of local
// host names, which are never taken for container names.
#ifndef QUELLOR_AGENTS_SYS_PS_BINDINGS_H_
#define QUELLOR_AGENTS_SYS_PS_BINDINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/bind_str.h"

namespace quellor::ps {

// A process id as discovery holds it.
using ns_pid = std::uint64_t;
// The inode of a network namespace; 0 means unknown.
using ns_inode = std::uint64_t;

struct Bindings {
  std::vector<std::string> bind;  // bind strings, never empty in a returned record
  std::string namespace_;         // namespace tag; empty for the host's namespace

  // The binds joined with ","; with a tag, "<tag>@(<binds>)".
  std::string String() const;
};

// The text form of a record; "" for an absent one.
std::string String(const std::optional<Bindings>& b);
// Whether two records have the same text form (an absent record counts as "").
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Turns TCP address texts ("127.0.0.1:80", "[::1]:80") into bind strings.
// Unsorted: each through GetBindStr, in input order. Sorted: each through
// GetOrResolveBindStr, then in ascending byte order. Duplicates stay. If any
// text gives nothing, the whole result is empty.
//
// The helper's own answers never resolve names, so the resolver by default
// resolves nothing: every text here is one the helper wrote itself from the
// numeric address of a kernel socket table, and GetOrResolveBindStr takes a
// numeric text without asking any resolver. Were a name ever to turn up (a
// fault), asking the system's resolver would make the answer wait on the
// network, name addresses the process never bound and, in the static build,
// load NSS modules from the host; it gives nothing instead, as a failed
// lookup does.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& addrs, bool sort,
                                        const xnet::Resolver& resolve = xnet::ResolveNothing);

// Local host names: "", "localhost", "localhost.localdomain", "127.0.0.1",
// "localhost6", "localhost6.localdomain6", "ip6-localhost", "ip6-loopback",
// "ip6-localnet", "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters", and
// the machine's host name in lower case when start-up found one.
class LocalHostNames {
 public:
  // The fixed names only.
  LocalHostNames() = default;
  // The fixed names, and host_name (taken as given) besides them.
  explicit LocalHostNames(std::string host_name) : host_name_(std::move(host_name)) {}
  // The fixed names and the name the system reports for this machine, with
  // white space stripped and in lower case (none when it reports none).
  static LocalHostNames OfThisMachine();

  // Whether name (in lower case) is a local host name.
  bool Contains(std::string_view name) const;
  // The machine's host name; "" when there is none.
  const std::string& host_name() const { return host_name_; }

 private:
  std::string host_name_;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_BINDINGS_H_
