// The parameter-store process itself: what the child that NewStoreChildClient
// forks runs (store_child.h).
//
// It first runs options.isolate, keeps only its channel to the helper (on
// kStoreChildChannelFd) and the null device, runs options.confine, and sends
// its log records to the helper as records; then it makes the client, says that it is ready (or
// why not), and answers the helper's requests one at a time until the
// helper closes the channel. It never returns.
#ifndef QUELLOR_AGENTS_QUELLOR_STORE_CHILD_MAIN_H_
#define QUELLOR_AGENTS_QUELLOR_STORE_CHILD_MAIN_H_

#include <sys/types.h>

#include "agents/quellor/store/store.h"

namespace quellor {

// channel: the child's end of the socket pair; parent: the helper's pid.
[[noreturn]] void StoreChildMain(int channel, pid_t parent, const StoreChildOptions& options);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_STORE_CHILD_MAIN_H_
