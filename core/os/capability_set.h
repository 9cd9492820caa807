// Capability sets as 64-bit masks (bit n for capability number n), and the
// one set the helper's file is installed with.
#ifndef QUELLOR_CORE_OS_CAPABILITY_SET_H_
#define QUELLOR_CORE_OS_CAPABILITY_SET_H_

#include <linux/capability.h>

#include <cstdint>

namespace quellor::os {

// The bit of capability number cap in a set's mask.
constexpr std::uint64_t CapabilityBit(int cap) { return std::uint64_t{1} << cap; }

// What the helper's file carries, nothing more, for the one process that
// keeps it, the process reader: reading every process's descriptors,
// environment and namespace links (cap_dac_read_search, cap_sys_ptrace).
inline constexpr std::uint64_t kReaderCapabilities = CapabilityBit(CAP_DAC_READ_SEARCH) | CapabilityBit(CAP_SYS_PTRACE);

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_CAPABILITY_SET_H_
