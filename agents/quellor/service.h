// The request service: reads requests from standard input and writes one
// answer per request to standard output until input ends.
#ifndef QUELLOR_AGENTS_QUELLOR_SERVICE_H_
#define QUELLOR_AGENTS_QUELLOR_SERVICE_H_

#include "agents/quellor/request_loop.h"
#include "core/error.h"

namespace quellor {

// Registers the request records, sets up the stream on standard input and
// output and serves until input ends. Fails only when the records cannot be
// registered.
Error RunService(const ServiceContext& context);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SERVICE_H_
