// A confined child of the helper: a process forked to do one job behind a
// socket pair, that ends with the process it was forked from.
//
// The process reader (reader/reader.h) and the store child (store/store.h)
// are both made this way: the channel first (a filter compiled before the
// fork may name the child's end), then the fork. In the child, the parent is
// watched (the parent-death signal, SIGKILL, then the parent checked, since
// one that ended before the signal was set is not caught by it), the
// parent's end is closed, and the child's main runs; it confines itself
// (sandbox.h) before it reads anything, speaks its own wire of records on
// the channel, and never returns. The parent keeps its end and the child's
// pid, for its client.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_CONFINED_CHILD_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_CONFINED_CHILD_H_

#include <sys/types.h>

#include <functional>

#include "core/error.h"
#include "core/os/os.h"

namespace quellor {

// The two ends of a child's channel, before the fork.
struct ChildChannel {
  os::UniqueFd parent_end;
  os::UniqueFd child_end;
};

// An AF_UNIX socket pair of type (SOCK_STREAM, SOCK_SEQPACKET), both ends
// close-on-exec. Fails with the socketpair call's error ("socketpair what:
// ...").
Result<ChildChannel> MakeChildChannel(int type, std::string_view what);

// What the parent holds of a child it forked.
struct ForkedChild {
  os::UniqueFd channel;  // the parent's end
  pid_t pid = -1;
};

// The child's main: its end of the channel, and whether its parent is still
// there and watched (false: the parent had ended first; the child should
// end without a word to anyone but the channel). It must not return; should
// it, the child exits with status 1.
using ChildMain = std::function<void(int channel, bool parent_watched)>;

// Forks the child, which runs child_main as said above. Fails with the fork
// call's error ("fork what: ..."); the channel is closed then.
Result<ForkedChild> ForkChild(ChildChannel channel, std::string_view what, const ChildMain& child_main);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_CONFINED_CHILD_H_
