// The request service alone, without the start-up self-checks, for the
// pipelined benchmark.
#include "agents/quellor/service.h"
#include "log/log.h"

int main() {
  const quellor::ServiceContext context{"1.8.407", "2026-12-15T04:00:00Z g++ 12.2.0 static rev 0123456789ab", {}};
  if (quellor::Error err = quellor::RunService(context)) quellor::log::Fatalln(err);
}
