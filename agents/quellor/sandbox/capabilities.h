// The helper's file capabilities, and how its processes give them up.
//
// The helper is installed with capabilities on the file, but only its
// process reader (reader/reader.h) uses them, and it is forked before
// anything else happens. The serving process, the one the agent started,
// then empties every set (kServingProcessCapabilities), before it reads a
// single option: the option files, the environment, the parameter store's
// answers and every request are read by a process that holds no
// capability, with the caller's own rights. The reader keeps only what
// discovery needs (os::kReaderCapabilities); the store child gives up every
// capability for good (DropAllCapabilities). A process without
// capabilities is left as it is.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_H_

#include <cstdint>

#include "core/error.h"
#include "core/os/capability_set.h"

namespace quellor {

// Gives up every capability for good: effective, permitted, inheritable and
// ambient sets empty, and no_new_privs set, so that executing a file with
// capabilities (the helper's own, say) cannot bring them back. For a process
// that must never hold them again. A kernel without no_new_privs or without
// an ambient set is not an error.
Error DropAllCapabilities();

// What the process reader keeps is os::kReaderCapabilities
// (core/os/capability_set.h, where quellorctl finds it too).

// What the serving process keeps: nothing.
inline constexpr std::uint64_t kServingProcessCapabilities = 0;

// What the store child keeps: nothing (it has given up every capability for
// good before, DropAllCapabilities).
inline constexpr std::uint64_t kStoreChildCapabilities = 0;

// Permitted and effective sets become what they hold of keep (a missing
// capability is not added), the inheritable and ambient sets become empty (a
// kernel without an ambient set has none to empty). Dropped capabilities
// cannot be regained. Errors name the set that could not be changed.
Error KeepOnlyCapabilities(std::uint64_t keep);

// The capability sets, as bit masks of capability numbers.
struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  std::uint64_t ambient = 0;
};
Error GetCapabilities(CapabilitySets* sets);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_H_
