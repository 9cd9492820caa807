// Placeholder until the request loop lands: serves nothing.
#include "agents/quellor/service.h"

#include <unistd.h>

namespace quellor {

void RunService(std::string, std::string) { ::_exit(0); }

}  // namespace quellor
