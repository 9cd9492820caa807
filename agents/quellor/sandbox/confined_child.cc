#include "agents/quellor/sandbox/confined_child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quellor {
namespace {

// Ends the calling process with parent, also when parent is killed: the
// signal comes when the parent ends, so a parent that ended before it was
// set is caught by the check after it.
bool WatchParent(pid_t parent) { return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && ::getppid() == parent; }

}  // namespace

Result<ChildChannel> MakeChildChannel(int type, std::string_view what) {
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return SystemError("socketpair", what, errno);
  return ChildChannel{os::UniqueFd(ends[0]), os::UniqueFd(ends[1])};
}

Result<ForkedChild> ForkChild(ChildChannel channel, std::string_view what, const ChildMain& child_main) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return SystemError("fork", what, errno);
  if (pid == 0) {
    const bool watched = WatchParent(parent);
    channel.parent_end.reset();
    child_main(channel.child_end.get(), watched);
    ::_exit(1);
  }
  return ForkedChild{std::move(channel.parent_end), pid};
}

}  // namespace quellor
