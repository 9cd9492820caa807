/*
 * Copies the process's environ array into owned strings, treating a null array as empty.
 */
#include "core/os/environment.h"

extern char** environ;

namespace quellor::os {

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quellor::os
