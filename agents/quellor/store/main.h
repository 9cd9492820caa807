// The store child itself: what the child that NewStoreChildClient forks
// runs (store.h).
//
// It first runs options.isolate, keeps only its channel to the serving
// process (on kStoreChildChannelFd) and the null device, runs
// options.confine, and sends its log records to the serving process as
// records; then it makes the client, says that it is ready (or why not),
// and answers the serving process's requests one at a time until that one
// closes the channel. It never returns.
#ifndef QUELLOR_AGENTS_QUELLOR_STORE_MAIN_H_
#define QUELLOR_AGENTS_QUELLOR_STORE_MAIN_H_

#include "agents/quellor/store/store.h"

namespace quellor {

// channel: the child's end of the socket pair; parent_watched: whether the
// serving process is still there, and the child ends with it
// (confined_child.h).
[[noreturn]] void StoreChildMain(int channel, bool parent_watched, const StoreChildOptions& options);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_STORE_MAIN_H_
