/*
 * Runs EnableNamespaces over fixture trees that vary the kernel release and whether process 1's
 * namespace file exists. Support ends up on only when both conditions hold, and an error is kept
 * only when the release passes and process 1 then fails.
 */
#include "agents/sys/ps/ns_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using testing::ProcFixture;

TEST(EnableNamespacesTest, ByRelease) {
  struct Case {
    const char* release;
    bool on;
  };
  // The numbers are compared from the left, so 2.99.99 is below 3.0.0 although its later parts are
  // larger.
  for (const Case& c : {Case{"2.6.32-754.el6.x86_64\n", false}, Case{"3.0.0\n", true},
                        Case{"4.15.0-1044-aws\n", true}, Case{"2.99.99", false}, Case{"garbage\n", false}}) {
    ProcFixture fx;
    fx.WriteFile("sys/kernel/osrelease", c.release);
    ProcView view{.source = fx.Source()};
    EnableNamespaces(&view, *fx.Source());
    EXPECT_EQ(view.host_ns, c.on ? fx.View().host_ns : 0u) << c.release;
    EXPECT_FALSE(view.host_ns_error) << c.release;
  }
  ProcFixture no_release;
  ::unlink(no_release.Path("sys/kernel/osrelease").c_str());
  ProcView view{.source = no_release.Source()};
  EnableNamespaces(&view, *no_release.Source());
  EXPECT_EQ(view.host_ns, 0u);
  EXPECT_FALSE(view.host_ns_error);
  // A kernel that has namespaces, and process 1's cannot be examined: the
  // reason is kept for the start-up to tell.
  ProcFixture no_pid1;
  ::unlink(no_pid1.Path("1/ns/net").c_str());
  view = ProcView{.source = no_pid1.Source()};
  EnableNamespaces(&view, *no_pid1.Source());
  EXPECT_EQ(view.host_ns, 0u);
  EXPECT_EQ(view.host_ns_error.message(), "stat " + no_pid1.Path("1/ns/net") + ": No such file or directory");
  EXPECT_EQ(view.host_ns_error.errnum(), ENOENT);
  // Process 1 still cannot be examined, but the older release ends the call before it is tried, so
  // no error appears.
  no_pid1.WriteFile("sys/kernel/osrelease", "2.6.32\n");
  view = ProcView{.source = no_pid1.Source()};
  EnableNamespaces(&view, *no_pid1.Source());
  EXPECT_FALSE(view.host_ns_error);
  // Once on, it stays as it is.
  view.host_ns = 1234;
  // This tree could not give any inode, so 1234 survives only through the early return.
  EnableNamespaces(&view, *no_pid1.Source());
  EXPECT_EQ(view.host_ns, 1234u);
}

}  // namespace
}  // namespace quellor::ps
