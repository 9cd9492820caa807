// Placeholder until discovery lands: finds nothing.
#include "agents/sys/ps/process_bindings.h"

namespace quellor::ps {

void InitDiscovery() {}

std::optional<Bindings> GetProcessBindings(ns_pid, std::int64_t, std::string_view, bool) { return std::nullopt; }

}  // namespace quellor::ps
