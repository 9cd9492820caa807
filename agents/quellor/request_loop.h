// The request loop: one request at a time from the stream decoder, one answer
// per request through the stream encoder, until the input ends.
#ifndef QUELLOR_AGENTS_QUELLOR_REQUEST_LOOP_H_
#define QUELLOR_AGENTS_QUELLOR_REQUEST_LOOP_H_

#include <string>

#include "agents/quellor/types/records.h"
#include "stream/decoder.h"
#include "stream/encoder.h"

namespace quellor {

// Serves requests until the input has ended. Undecodable and unsupported
// requests and failed answers are logged as WARN lines and get no answer.
// version and build_version answer version requests.
void ServeRequests(stream::StreamDecoder& dec, stream::StreamEncoder& enc, const std::string& version,
                   const std::string& build_version);

// The answer to a process-bindings request; empty when discovery finds
// nothing. Never fails.
types::GetProcessBindingsResponse getProcessBindings(const types::GetProcessBindingsArgs& args);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_REQUEST_LOOP_H_
