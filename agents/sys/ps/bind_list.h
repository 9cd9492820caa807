// Bind-list normalisation: the TCP address texts that discovery collects
// ("127.0.0.1:80", "[::1]:80") turned into the bind strings of an answer.
#ifndef QUELLOR_AGENTS_SYS_PS_BIND_LIST_H_
#define QUELLOR_AGENTS_SYS_PS_BIND_LIST_H_

#include <string>
#include <vector>

#include "xnet/bind_str.h"

namespace quellor::ps {

// Turns TCP address texts into bind strings. Unsorted: each through
// GetBindStr, in input order. Sorted: each through GetOrResolveBindStr, then
// in ascending byte order. Duplicates stay. If any text gives nothing, the
// whole result is empty.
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

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_BIND_LIST_H_
