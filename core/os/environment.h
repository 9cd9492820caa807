// The process environment, read as the system holds it.
#ifndef QUELLOR_CORE_OS_ENVIRONMENT_H_
#define QUELLOR_CORE_OS_ENVIRONMENT_H_

#include <string>
#include <vector>

namespace quellor::os {

// The process environment as "NAME=value" entries, in the system's order.
std::vector<std::string> EnvironmentEntries();

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_ENVIRONMENT_H_
