#include "agents/quellor/sandbox/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quellor {
namespace {

struct RawSets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

Error Get(RawSets* raw) {
  if (::syscall(SYS_capget, &raw->header, raw->data) != 0) return SystemError("capget", "self", errno);
  return Error();
}

Error Set(RawSets* raw) {
  if (::syscall(SYS_capset, &raw->header, raw->data) != 0) {
    return WithContext(SystemError("capset", "self", errno), "capability sets");
  }
  return Error();
}

// Empties the ambient set. A kernel without one (before Linux 4.3) refuses
// the option with EINVAL: there is nothing to empty.
Error ClearAmbient() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 || errno == EINVAL) return Error();
  return WithContext(SystemError("prctl", "PR_CAP_AMBIENT_CLEAR_ALL", errno), "ambient capability set");
}

std::uint64_t Join(std::uint32_t low, std::uint32_t high) { return (std::uint64_t{high} << 32) | low; }

// The ambient set, one capability at a time; the kernel knows caps 0 to
// last (and says EINVAL past it).
Error GetAmbient(std::uint64_t* ambient) {
  *ambient = 0;
  for (int cap = 0; cap < 64; ++cap) {
    int set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (set < 0) {
      if (errno == EINVAL) break;
      return SystemError("prctl", "PR_CAP_AMBIENT_IS_SET", errno);
    }
    if (set == 1) *ambient |= os::CapabilityBit(cap);
  }
  return Error();
}

}  // namespace

Error GetCapabilities(CapabilitySets* sets) {
  RawSets raw;
  if (Error err = Get(&raw)) return err;
  sets->effective = Join(raw.data[0].effective, raw.data[1].effective);
  sets->permitted = Join(raw.data[0].permitted, raw.data[1].permitted);
  sets->inheritable = Join(raw.data[0].inheritable, raw.data[1].inheritable);
  return GetAmbient(&sets->ambient);
}

Error KeepOnlyCapabilities(std::uint64_t keep) {
  RawSets raw;
  if (Error err = Get(&raw)) return err;
  for (int i = 0; i < 2; ++i) {
    const auto keep_half = static_cast<std::uint32_t>(keep >> (32 * i));
    raw.data[i].permitted &= keep_half;
    raw.data[i].effective = raw.data[i].permitted;
    raw.data[i].inheritable = 0;
  }
  if (Error err = Set(&raw)) return err;
  // Emptying the inheritable set empties the ambient set too; say so
  // explicitly all the same.
  return ClearAmbient();
}

Error DropAllCapabilities() {
  // A kernel without no_new_privs (before Linux 3.5) refuses the option with
  // EINVAL; the sets are emptied all the same.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 && errno != EINVAL) {
    return WithContext(SystemError("prctl", "PR_SET_NO_NEW_PRIVS", errno), "no_new_privs");
  }
  if (Error err = ClearAmbient()) return err;
  RawSets raw;  // every set empty
  return Set(&raw);
}

}  // namespace quellor
