#include "agents/sys/ps/bindings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

namespace quellor::ps {
namespace {

std::set<std::string, std::less<>>& LocalHostNames() {
  static auto* names = new std::set<std::string, std::less<>>{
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
  return *names;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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
      if (b.empty()) return {};
      out.push_back(std::move(b));
    } else {
      std::vector<std::string> bs = xnet::GetOrResolveBindStr(a, resolve);
      if (bs.empty()) return {};
      for (auto& b : bs) out.push_back(std::move(b));
    }
  }
  if (sort) std::sort(out.begin(), out.end());
  return out;
}

void InitLocalHostNames() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return;
  std::string_view name(buf);
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  LocalHostNames().insert(std::move(lower));
}

bool IsLocalHostName(std::string_view name) { return LocalHostNames().contains(name); }

}  // namespace quellor::ps
