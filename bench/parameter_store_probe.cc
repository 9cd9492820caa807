// A stand-in for the helper's parameter-store stage, for startup_bench.py
// until the helper itself reads the store: reads the prefixes given as
// -parameter-store-prefix=LIST from the store (settings from the environment),
// drops the client unless -keep-client is given, writes "ready" and a newline,
// then reads its standard input to the end, like the floor.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "config/parameter_store.h"

int main(int argc, char** argv) {
  std::string prefixes;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-parameter-store-prefix=", 24) == 0) prefixes = argv[i] + 24;
    if (std::strcmp(argv[i], "-keep-client") == 0) keep = true;
  }
  std::unique_ptr<quellor::config::ParameterStoreClient> client;
  if (!prefixes.empty()) {
    quellor::Error err = quellor::config::NewParameterStoreClient(&client);
    quellor::config::OptionMap options;
    if (!err) err = quellor::config::readParameterStore(client.get(), prefixes, &options);
    if (err) {
      std::cerr << err.message() << "\n";
      return 1;
    }
    if (!keep) client.reset();
  }
  if (write(1, "ready\n", 6) != 6) return 1;
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
