#include "agents/quellor/service.h"

#include <unistd.h>

#include <cstdlib>

#include "agents/quellor/request_loop.h"
#include "agents/quellor/types/records.h"
#include "log/log.h"
#include "stream/io.h"

namespace quellor {

void RunService(std::string version, std::string build_version) {
  if (Error err = types::RegisterRequestTypes()) log::Fatalln(err);
  stream::FdSource input(STDIN_FILENO, "standard input");
  stream::FdSink output(STDOUT_FILENO, "standard output");
  stream::StreamDecoder dec(&input);
  stream::StreamEncoder enc(&output);
  ServeRequests(dec, enc, version, build_version);
  std::exit(0);  // input has ended
}

}  // namespace quellor
