#include "core/os/io.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quellor::os {
namespace {

// A system call stand-in: fails with each errno of `fails` in turn, then
// returns `then`. A signal that interrupts a call cannot be timed in a test;
// this interrupts it on purpose.
struct FakeCall {
  std::vector<int> fails;
  long then = 0;
  int calls = 0;
  long operator()() {
    if (static_cast<std::size_t>(calls) < fails.size()) {
      errno = fails[static_cast<std::size_t>(calls++)];
      return -1;
    }
    ++calls;
    return then;
  }
};

TEST(RetryInterruptedTest, AgainOnlyAfterEintr) {
  struct Case {
    const char* what;
    std::vector<int> fails;
    long then;
    long result;
    int calls;
    int errnum;  // errno after a failure
  };
  const Case cases[] = {
      {"done at once", {}, 7, 7, 1, 0},
      {"nothing to read at once", {}, 0, 0, 1, 0},
      {"interrupted twice, then done", {EINTR, EINTR}, 5, 5, 3, 0},
      {"interrupted, then the end", {EINTR}, 0, 0, 2, 0},
      {"another failure is the answer", {EAGAIN, EINTR}, 5, -1, 1, EAGAIN},
      {"interrupted, then another failure", {EINTR, EPIPE}, 5, -1, 2, EPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCall call{c.fails, c.then};
    errno = 0;
    EXPECT_EQ(RetryInterrupted([&] { return call(); }), c.result);
    EXPECT_EQ(call.calls, c.calls);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.errnum);
    }
  }
}

}  // namespace
}  // namespace quellor::os
