#include "agents/sys/ps/open_files.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ProcFixture;

// Socket descriptors come in byte order of their names, with their link
// texts as the kernel writes them; no other descriptor is described.
TEST(GetOpenFilesTest, SocketsInByteOrderOfDescriptorNames) {
  ProcFixture fx;
  fx.Process(42, "ns-host",
             {{"0", "/dev/null"}, {"1", "pipe:[1234]"}, {"2", "socket:[24578]"}, {"10", "socket:[99]"},
              {"11", "socket:[007]"}, {"12", "socket:[5]x"}, {"3", "/secret/socket:[1]"}});
  fx.Symlink("42/fd/4", std::string(4095, 'p'));
  fx.WriteFile("42/fd/5", "not a link");  // unreadable as a link: skipped
  LogCapture cap;
  EXPECT_THAT(getOpenFiles(fx.View(), 42), ElementsAre("socket:[99]", "socket:[24578]"));
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

// Descriptors of every width come in byte order of their names.
TEST(GetOpenFilesTest, ManyDescriptors) {
  ProcFixture fx;
  std::map<std::string, std::string> fds;
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < 400; ++i) {
    std::uint32_t fd = rng() % (i < 200 ? 1000 : 2147483647u);
    fds[std::to_string(fd)] = i % 3 == 0 ? "/tmp/file" : "socket:[" + std::to_string(rng()) + "]";
  }
  fx.Process(42, "ns-host", fds);
  std::vector<std::string> want;
  for (const auto& [name, target] : fds) {  // a std::map: byte order of the names
    if (target.starts_with("socket:")) want.push_back(target);
  }
  EXPECT_EQ(getOpenFiles(fx.View(), 42), want);
}

// Names that are no descriptor numbers (only a tree that imitates /proc has
// them) are passed over.
TEST(GetOpenFilesTest, NamesThatAreNoNumbersArePassedOver) {
  ProcFixture fx;
  fx.Process(42, "ns-host",
             {{"2", "socket:[1]"}, {"10", "socket:[2]"}, {"01", "socket:[3]"}, {"x", "socket:[4]"},
              {"2147483648", "socket:[5]"}});
  EXPECT_THAT(getOpenFiles(fx.View(), 42), ElementsAre("socket:[2]", "socket:[1]"));
}

TEST(GetOpenFilesTest, MissingProcessWarns) {
  ProcFixture fx;
  LogCapture cap;
  EXPECT_THAT(getOpenFiles(fx.View(), 4242), IsEmpty());
  const std::string dir = fx.path() + "/4242/fd/";
  // The doubled space is the one that ends "Error opening " plus the one the logger puts between
  // values.
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[WARN] Error opening  " + dir + " : open " + dir + ": No such file or directory"));
}

// A look that its bound cut says so once per walk and gives what it read.
TEST(GetOpenFilesTest, ALookCutByItsBoundWarns) {
  ProcFixture fx;
  fx.Process(42, "ns-host", {{"2", "socket:[1]"}, {"10", "socket:[2]"}, {"3", "socket:[3]"}});
  const ProcView view{.source = std::make_shared<LocalProcSource>(fx.path(), SourceLimits{.max_links = 2})};
  LogCapture cap;
  EXPECT_EQ(getOpenFiles(view, 42).size(), 2u);
  EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] pid 42 has more than 1048576 open descriptors; the others are not "
                                       "looked at"));
}

TEST(GetOpenFilesTest, RealProcessSeesItsOwnSockets) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  const ProcView view{.source = std::make_shared<LocalProcSource>()};
  auto targets = getOpenFiles(view, static_cast<ns_pid>(::getpid()));
  ::close(s[0]);
  ::close(s[1]);
  EXPECT_GE(targets.size(), 2u);
}

}  // namespace
}  // namespace quellor::ps
