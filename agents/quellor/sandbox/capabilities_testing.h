// Helpers shared by the tests of the helper's privileges: becoming nobody
// with the capabilities kept, and reading this process's status fields.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_TESTING_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_TESTING_H_

#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "core/os/os.h"

namespace quellor::testing {

inline constexpr uid_t kNobody = 65534;

// Becomes nobody in every user and group id, keeping the permitted
// capabilities (the effective set empties, as on any change away from root).
inline bool BecomeNobodyKeepingCapabilities() {
  return ::prctl(PR_SET_KEEPCAPS, 1) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// The value of a "Name:" line of /proc/self/status; "" when it is missing or
// the file cannot be read.
inline std::string StatusField(const std::string& name) {
  std::string status;
  if (os::ReadFile("/proc/self/status", 1 << 16, &status)) return "";
  const std::string key = "\n" + name + ":\t";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return status.substr(from, status.find('\n', from) - from);
}

}  // namespace quellor::testing

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_CAPABILITIES_TESTING_H_
