// Placeholder entry until start-up lands.
#include "agents/quellor/service.h"
#include "agents/sys/ps/process_bindings.h"

int main() {
  quellor::ps::InitDiscovery();
  quellor::RunService("1.8.407", "");
}
