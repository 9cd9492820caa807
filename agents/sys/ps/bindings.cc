/*
 * Renders a bindings record as text and bases equality on that text.
 */
#include "agents/sys/ps/bindings.h"

namespace quellor::ps {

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

// Bind order counts, and an absent record equals one with neither binds nor tag.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) { return String(a) == String(b); }

}  // namespace quellor::ps
