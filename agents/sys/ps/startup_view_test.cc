#include "agents/sys/ps/startup_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "agents/sys/ps/proc_testing.h"
#include "core/emulation_testing.h"

namespace quellor::ps {
namespace {

using testing::ProcFixture;

TEST(ReadStartupViewTest, StartupValues) {
  if (std::string why = EmulatedBecause(); !why.empty()) {
    GTEST_SKIP() << "this program " << why << ", which passes no socket-diagnostics netlink socket through";
  }
  ProcView v = ReadStartupView();
  EXPECT_EQ(v.Source().root(), "/proc");
  struct stat st;
  if (::stat("/proc/1/ns/net", &st) == 0) {
    EXPECT_EQ(v.host_ns, st.st_ino);
  } else {
    EXPECT_EQ(v.host_ns, 0u);
  }
  EXPECT_TRUE(v.listeners_first);  // every kernel this runs on is newer than 4.4
  EXPECT_TRUE(v.sock_diag);  // and has socket diagnostics
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  EXPECT_EQ(v.own_ns, st.st_ino);
  EXPECT_EQ(v.local_names.host_name(), LocalHostNames::OfThisMachine().host_name());
}

// The start-up reads go through the local source they are given; the view
// reads through the source it is given, and has no namespace support yet.
TEST(ReadStartupViewTest, LocalReadsThroughTheStartupSource) {
  struct Case {
    const char* release;
    bool listeners_first;
  };
  for (const Case& c : {Case{"4.4.0-1\n", true}, Case{"4.3.9\n", false}, Case{"garbage", false}}) {
    ProcFixture fx;
    fx.WriteFile("sys/kernel/osrelease", c.release);
    LocalProcSource startup(fx.path());
    auto serving = fx.Source();
    ProcView v = ReadLocalStartupView(startup, serving, nullptr);
    EXPECT_EQ(v.listeners_first, c.listeners_first) << c.release;
    EXPECT_EQ(v.source, serving);
    EXPECT_EQ(v.host_ns, 0u);
    EXPECT_EQ(v.own_ns, 0u);  // only asked for the socket diagnostics
  }
}

}  // namespace
}  // namespace quellor::ps
