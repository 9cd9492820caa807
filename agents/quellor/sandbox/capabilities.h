// The helper's file capabilities, and how its processes give them up.
//
// The helper is installed with capabilities on the file, but only its
// process reader (reader/reader.h) uses them, and it is forked before
// anything else happens. The serving process, the one the agent started,
// then empties every set (kServingProcessCapabilities), before it reads a
// single option: the option files, the environment, the parameter store's
// answers and every request are read by a process that holds no
// capability, with the caller's own rights. The reader keeps only what
// discovery needs (kReaderCapabilities); the store child gives up every
// capability for good (DropAllCapabilities). A process without
// capabilities is left as it is.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_H_

#include <linux/capability.h>

#include <cstdint>

#include "core/error.h"

namespace quellor {

// Gives up every capability for good: effective, permitted, inheritable and
// ambient sets empty, and no_new_privs set, so that executing a file with
// capabilities (the helper's own, say) cannot bring them back. For a process
// that must never hold them again. A kernel without no_new_privs or without
// an ambient set is not an error.
Error DropAllCapabilities();

// The bit of capability number cap in a set's mask.
constexpr std::uint64_t CapabilityBit(int cap) { return std::uint64_t{1} << cap; }

// What the process reader keeps: reading every process's descriptors,
// environment and namespace links (cap_dac_read_search, cap_sys_ptrace).
inline constexpr std::uint64_t kReaderCapabilities =
    CapabilityBit(CAP_DAC_READ_SEARCH) | CapabilityBit(CAP_SYS_PTRACE);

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
