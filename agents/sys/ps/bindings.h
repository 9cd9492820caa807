// The result of bindings discovery: a process's listen addresses as bind
// strings, and the tag of the network namespace they were found in; its text
// form, and equality by that text.
#ifndef QUELLOR_AGENTS_SYS_PS_BINDINGS_H_
#define QUELLOR_AGENTS_SYS_PS_BINDINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_BINDINGS_H_
