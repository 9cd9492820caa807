// The request loop: one request at a time from the stream decoder, one answer
// per request through the stream encoder, until the input ends.
#ifndef QUELLOR_AGENTS_QUELLOR_REQUEST_LOOP_H_
#define QUELLOR_AGENTS_QUELLOR_REQUEST_LOOP_H_

#include <string>

#include "agents/quellor/types/records.h"
#include "agents/sys/ps/proc_view.h"
#include "stream/decoder.h"
#include "stream/encoder.h"

namespace quellor {

// What requests are answered from, fixed at start-up.
struct ServiceContext {
  std::string version;        // the version answer's Version
  std::string build_version;  // and BuildVersion
  ps::ProcView view;          // where discovery looks
};

// Serves requests until the input has ended. Undecodable and unsupported
// requests and failed answers are logged as WARN lines and get no answer.
void ServeRequests(stream::StreamDecoder& dec, stream::StreamEncoder& enc, const ServiceContext& context);

// The answer to a process-bindings request, as view shows the process; empty
// when discovery finds nothing. Never fails.
types::GetProcessBindingsResponse getProcessBindings(const ps::ProcView& view,
                                                     const types::GetProcessBindingsArgs& args);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_REQUEST_LOOP_H_
