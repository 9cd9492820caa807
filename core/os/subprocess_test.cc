/*
 * Runs real programs through Subprocess and checks what comes back over the pipes and as wait
 * status. The tests read output to its end before they wait, so a child cannot block on a full
 * output pipe while the test waits for it. Reads go through a helper with a time limit, so a stuck
 * child shows up as a failed comparison.
 */
#include "core/os/subprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/emulation_testing.h"
#include "core/os/io.h"
#include "core/os/subprocess_testing.h"

namespace quellor::os {
namespace {

// A failed read comes back as its message in parentheses, which then appears in the EXPECT_EQ
// output.
std::string ReadToEnd(UniqueFd& fd) {
  Result<std::string> all = testing::ReadToEndWithin(fd.get(), std::chrono::seconds(60));
  return all.ok() ? *all : "(" + all.error().message() + ")";
}

TEST(SubprocessTest, PipesBothWays) {
  // An empty env option leaves the child our environment, so the shell can find tr through PATH.
  Result<Subprocess> child = Subprocess::Spawn({"/bin/sh", "-c", "tr a-z A-Z; echo err >&2"}, {.pipe_stderr = true, .env = {}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  WriteAll(child->input().get(), "hello\n");
  // tr reads until its input ends; with this end still open, the read below would run into its
  // limit.
  child->CloseInput();
  EXPECT_EQ(ReadToEnd(child->output()), "HELLO\n");
  EXPECT_EQ(ReadToEnd(child->error()), "err\n");
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(DescribeWaitStatus(*status), "exit status 0");
  EXPECT_EQ(*child->Wait(), *status);  // the status is kept
}

TEST(SubprocessTest, EnvironmentAndExitStatus) {
  // The given list replaces the whole environment; echo and exit are built into the shell and need
  // no PATH.
  Result<Subprocess> child =
      Subprocess::Spawn({"/bin/sh", "-c", "echo \"$ONLY\"; exit 3"}, {.pipe_stderr = false, .env = std::vector<std::string>{"ONLY=me"}});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(ReadToEnd(child->output()), "me\n");
  EXPECT_EQ(DescribeWaitStatus(*child->Wait()), "exit status 3");
}

TEST(SubprocessTest, MissingProgram) {
  if (std::string why = EmulatedBecause(); !why.empty()) {
    // posix_spawn learns of a failed exec through memory it shares with the
    // child; the emulator starts the child with a plain fork.
    GTEST_SKIP() << "this program " << why << ", whose children cannot report a failed exec";
  }
  Result<Subprocess> child = Subprocess::Spawn({"/nonexistent/prog"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "exec /nonexistent/prog: No such file or directory");
  EXPECT_EQ(child.code(), ErrorCode::kNotFound);
}

TEST(SubprocessTest, WaitForKillsAfterGrace) {
  // Killed, not left to end by itself (it would exit with status 0).
  Result<Subprocess> child = Subprocess::Spawn({"/bin/sleep", "600"});
  ASSERT_TRUE(child.ok());
  // 50 ms is far below the 600 s sleep, so the grace runs out and SIGKILL, signal 9, ends the
  // child.
  Result<int> status = child->WaitFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(DescribeWaitStatus(*status), "killed by signal 9");
}

}  // namespace
}  // namespace quellor::os
