/*
 * One pass over the address texts builds the answer, all or nothing, so a caller never gets a
 * partial list.
 */
#include "agents/sys/ps/bind_list.h"

#include <algorithm>

namespace quellor::ps {

std::vector<std::string> sanitizedBinds(const std::vector<std::string>& addrs, bool sort,
                                        const xnet::Resolver& resolve) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const std::string& a : addrs) {
    if (!sort) {
      std::string b = xnet::GetBindStr(a);
      if (b.empty()) return {};
      out.push_back(std::move(b));
    } else {
      std::vector<std::string> bs = xnet::GetOrResolveBindStr(a, resolve);
      if (bs.empty()) return {};
      // A name can resolve to several addresses, so out may outgrow what was reserved.
      for (auto& b : bs) out.push_back(std::move(b));
    }
  }
  if (sort) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quellor::ps
