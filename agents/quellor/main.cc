// The quellor executable.
#include "agents/quellor/build_stamp.h"
#include "agents/quellor/entry.h"
#include "agents/sys/ps/process_bindings.h"
#include "config/config.h"

int main(int argc, char** argv) {
  // Process-wide values, set up before the entry runs.
  quellor::config::SetProcessArgs(argc, argv);
  quellor::RecordOwnExecutable();
  quellor::SetBuildStamp(quellor::kBuildStamp);
  quellor::ps::InitDiscovery();

  quellor::Entry();
}
