// The quellor executable.
#include "agents/quellor/build_stamp.h"
#include "agents/quellor/entry.h"

// Hands the start-up values to Entry, which never returns.
int main(int argc, char** argv) { quellor::Entry(quellor::TakeStartupValues(argc, argv, quellor::kBuildStamp)); }
