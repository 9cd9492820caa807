#include "agents/quellor/sandbox/confined_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/os/subprocess_testing.h"

namespace quellor {
namespace {

void Put(int fd, const std::string& text) { [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size()); }

// A child speaks on its channel and ends with the process that forked it,
// also when that one is killed. The test forks a reaper (which the child is
// left to), the reaper the parent; the parent forks the child, hears it on
// the channel and is killed; the reaper says how the child ended.
TEST(ConfinedChildTest, SpeaksOnItsChannelAndEndsWithItsParent) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  os::UniqueFd read_end(out[0]);
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::setpgid(0, 0);  // the test ends the whole group should the child stay
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(2);
    const pid_t parent = ::fork();
    if (parent == 0) {
      Result<ChildChannel> channel = MakeChildChannel(SOCK_STREAM, "test");
      if (!channel.ok()) ::_exit(3);
      Result<ForkedChild> child = ForkChild(std::move(*channel), "test", [](int fd, bool parent_watched) {
        Put(fd, parent_watched ? "watched" : "not watched");
        for (;;) ::pause();
      });
      if (!child.ok()) ::_exit(4);
      char said[16] = {};
      const ssize_t n = ::read(child->channel.get(), said, sizeof said);
      if (n <= 0) ::_exit(5);
      Put(out[1], std::string(said, static_cast<std::size_t>(n)) + "; ");
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    if (parent < 0 || ::waitpid(parent, &status, 0) != parent) ::_exit(6);
    // The one process left to the reaper: the child.
    if (::waitpid(-1, &status, 0) < 0) ::_exit(7);
    Put(out[1], WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)));
    ::_exit(0);
  }
  ::close(out[1]);
  Result<std::string> said = os::testing::ReadToEndWithin(read_end.get(), std::chrono::seconds(60));
  if (!said.ok()) ::kill(-reaper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(said.ok()) << said.error().message();
  EXPECT_EQ(*said, "watched; killed by signal 9");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ConfinedChildTest, ChannelIsAPairOfTheTypeAsked) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    Result<ChildChannel> channel = MakeChildChannel(type, "test");
    ASSERT_TRUE(channel.ok()) << channel.error().message();
    for (int fd : {channel->parent_end.get(), channel->child_end.get()}) {
      int got = 0;
      socklen_t len = sizeof got;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &got, &len), 0);
      EXPECT_EQ(got, type);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

}  // namespace
}  // namespace quellor
