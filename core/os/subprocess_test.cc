#include "core/os/subprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/emulation_testing.h"
#include "core/write_all.h"

namespace quellor::os {
namespace {

std::string ReadToEnd(UniqueFd& fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST(SubprocessTest, PipesBothWays) {
  Result<Subprocess> child = Subprocess::Spawn({"/bin/sh", "-c", "tr a-z A-Z; echo err >&2"}, {.pipe_stderr = true, .env = {}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  WriteAll(child->input().get(), "hello\n");
  child->CloseInput();
  EXPECT_EQ(ReadToEnd(child->output()), "HELLO\n");
  EXPECT_EQ(ReadToEnd(child->error()), "err\n");
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(DescribeWaitStatus(*status), "exit status 0");
  EXPECT_EQ(*child->Wait(), *status);  // the status is kept
}

TEST(SubprocessTest, EnvironmentAndExitStatus) {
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
  Result<Subprocess> child = Subprocess::Spawn({"/bin/sleep", "60"});
  ASSERT_TRUE(child.ok());
  auto start = std::chrono::steady_clock::now();
  Result<int> status = child->WaitFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(DescribeWaitStatus(*status), "killed by signal 9");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quellor::os
