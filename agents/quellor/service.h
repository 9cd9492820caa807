// The request service: reads requests from standard input and writes one
// answer per request to standard output until input ends.
#ifndef QUELLOR_AGENTS_QUELLOR_SERVICE_H_
#define QUELLOR_AGENTS_QUELLOR_SERVICE_H_

#include <string>

namespace quellor {

// Registers the request records, sets up the stream on standard input and
// output and serves until the process ends. version and build_version answer
// version requests.
[[noreturn]] void RunService(std::string version, std::string build_version);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SERVICE_H_
