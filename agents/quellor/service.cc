/*
 * Registers the request types before a stream is built, so a failure there returns at once; after
 * serving, the empty Error it returns means success.
 */
#include "agents/quellor/service.h"

#include <unistd.h>

#include "agents/quellor/types/records.h"
#include "stream/io.h"

namespace quellor {

Error RunService(const ServiceContext& context) {
  if (Error err = types::RegisterRequestTypes()) return err;
  stream::FdSource input(STDIN_FILENO, "standard input");
  stream::FdSink output(STDOUT_FILENO, "standard output");
  stream::StreamDecoder dec(&input);
  stream::StreamEncoder enc(&output);
  ServeRequests(dec, enc, context);
  return Error();
}

}  // namespace quellor
