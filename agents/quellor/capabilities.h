// The helper's file capabilities, held back while it reads its options.
//
// The helper is installed with capabilities on the file, but the option files
// are named by whoever starts it. While the configuration is read, the
// effective set is emptied (the permitted set stays), so every file is opened
// with the caller's own rights; serving raises the effective set again.
// A process without capabilities is left as it is.
#ifndef QUELLOR_AGENTS_QUELLOR_CAPABILITIES_H_
#define QUELLOR_AGENTS_QUELLOR_CAPABILITIES_H_

#include <cstdint>

#include "core/error.h"

namespace quellor {

// Empties the effective capability set; the permitted set is kept.
Error DropEffectiveCapabilities();
// Makes the effective set equal to the permitted set.
Error RaiseEffectiveCapabilities();

// Gives up every capability for good: effective, permitted, inheritable and
// ambient sets empty, and no_new_privs set, so that executing a file with
// capabilities (the helper's own, say) cannot bring them back. For a process
// that must never hold them again.
Error DropAllCapabilities();

// The effective and permitted sets, as bit masks of capability numbers.
struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
};
Error GetCapabilities(CapabilitySets* sets);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_CAPABILITIES_H_
