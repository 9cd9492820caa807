#include "agents/sys/ps/process_bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/sys/ps/listen_tables.h"
#include "agents/sys/ps/ns_inode.h"
#include "agents/sys/ps/ns_bindings.h"
#include "agents/sys/ps/proc_testing.h"
#include "agents/sys/sock_diag_testing.h"
#include "core/emulation_testing.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ProcFixture;
using testing::TcpLine;
using namespace std::string_literals;

// Host tables: listeners 10.0.0.5:3306 (1001), 0.0.0.0:33060 (1002) and
// [::]:22 (1004), one connection (1003). Container tables (namespace
// "ns-c"): listener 0.0.0.0:8080 (2001), one connection (2002).
class DiscoveryTest : public ::testing::Test {
 public:
  void SetUp() override {
    fx_.Table("net/tcp", {TcpLine(0, "0500000A:0CEA", "0A", "1001"), TcpLine(1, "00000000:8124", "0A", "1002"),
                          TcpLine(2, "0100007F:0CEA", "01", "1003", "0100007F:A000")});
    fx_.Table("net/tcp6", {TcpLine(0, "00000000000000000000000000000000:0016", "0A", "1004")});
  }

  // A process of the container: its namespace, environment and descriptors.
  void Container(ns_pid pid, const std::map<std::string, std::string>& fds, const std::string& ns = "ns-c",
                 const std::string& environ = "PATH=/bin\0HOSTNAME=3f9a0c2b7d11\0"s) {
    fx_.Process(pid, ns, fds);
    // The entries are separated by NUL bytes, which is why the default text carries the s suffix:
    // without it the string would end after PATH=/bin and the HOSTNAME that names the container
    // would be lost.
    fx_.WriteFile(std::to_string(pid) + "/environ", environ);
    // The tables sit under the pid, so two processes given the same namespace show identical rows,
    // as they would on a real system. Port 1F90 is 8080.
    fx_.Table(std::to_string(pid) + "/net/tcp",
              {TcpLine(0, "00000000:1F90", "0A", "2001"), TcpLine(1, "0100007F:1F90", "01", "2002", "0100007F:9000")});
    fx_.Table(std::to_string(pid) + "/net/tcp6", {});
  }

  // The parent pid is fixed at 1 and only shows up in the log's "(ppid 1)".
  std::optional<Bindings> Get(ns_pid pid, bool sort = false, std::string_view name = "svc") {
    return GetProcessBindings(view_, pid, 1, name, sort);
  }

  // Must stay declared before view_, whose initializer calls it. The view is taken before SetUp
  // writes the tables and the lookups still find them, so tests may go on changing the tree after
  // that point.
  ProcFixture fx_;
  const ProcView view_ = fx_.View();
};

// The first count is the host's listeners (1001, 1002 and 1004), the second those of the process's
// own namespace. They agree here because pid 42 lives in the host's namespace; a container process
// shows 1 as its second count.
const std::string kHead = "GPB found 3 listeners, 3 for [svc] pid 42 (ppid 1):";

TEST_F(DiscoveryTest, HostProcessInDescriptorOrderOrSorted) {
  fx_.Process(42, "ns-host",
              {{"0", "/dev/null"}, {"12", "socket:[1001]"}, {"3", "socket:[1003]"}, {"9", "socket:[1002]"}});
  // Socket 1003 is only a connection; at the default log level such unmatched sockets are left out
  // of the summary.
  const std::string line = "[INFO] " + kHead +
                           R"( {file "socket:[1001]" inode 1001 addr "10.0.0.5:3306"})"
                           R"( {file "socket:[1002]" inode 1002 addr "0.0.0.0:33060"})";
  LogCapture cap;
  auto b = Get(42);
  ASSERT_TRUE(b);
  EXPECT_THAT(b->bind, ElementsAre("10.0.0.5:3306", "0.0.0.0:33060"));
  EXPECT_EQ(b->namespace_, "");
  EXPECT_THAT(cap.Lines(), ElementsAre(line));
  b = Get(42, /*sort=*/true);
  ASSERT_TRUE(b);
  EXPECT_THAT(b->bind, ElementsAre("0.0.0.0:33060", "10.0.0.5:3306"));
  EXPECT_THAT(cap.Lines(), ElementsAre(line));
}

// The host's listening sockets come from the view's socket diagnostics: the
// rows the text tables show, so the same answer and the same lines. When the
// diagnostics fail, or the view has none, the request reads the text tables
// and says so in one DEBUG line.
TEST_F(DiscoveryTest, HostRowsFromSocketDiagnosticsOrTheTables) {
  using sys::testing::FakeKernel;
  using sys::testing::Int;
  using sys::testing::Msg;
  using sys::testing::Rows;
  using sys::testing::Socket;
  fx_.Process(42, "ns-host",
              {{"0", "/dev/null"}, {"12", "socket:[1001]"}, {"3", "socket:[1003]"}, {"9", "socket:[1002]"}});
  // One number fills both counts because pid 42 shares the host's namespace. The entry for 1003
  // appears because this test captures at debug level.
  auto summary = [](int listeners) {
    return fmt::format("[INFO] GPB found {0} listeners, {0} for [svc] pid 42 (ppid 1):", listeners) +
           R"( {file "socket:[1001]" inode 1001 addr "10.0.0.5:3306"})"
           R"( {file "socket:[1003]" inode 1003 sockets 0})"
           R"( {file "socket:[1002]" inode 1002 addr "0.0.0.0:33060"})";
  };
  const FakeKernel::Reply v4 = Rows({Socket(AF_INET, "10.0.0.5", 3306, 1001), Socket(AF_INET, "0.0.0.0", 33060, 1002)});
  const FakeKernel::Reply v6 = Rows({Socket(AF_INET6, "::", 22, 1004)});
  // A netlink error reply carries the negated errno and has to echo the sequence number of the
  // request it answers, so the reply is built only once that number is known.
  auto error = [](int errnum) {
    return [errnum](std::uint32_t seq) { return std::vector<sys::testing::Bytes>{Msg(NLMSG_ERROR, seq, Int(-errnum), 0)}; };
  };
  const std::string text_route = "[DEBUG] Reading " + fx_.path() + "/net/tcp and tcp6: ";
  struct Case {
    std::string what;
    std::vector<FakeKernel::Reply> script;  // none: the view has no diagnostics
    std::string debug;                      // the fallback's line, if any
    bool tables = true;                     // the text tables are there
    int listeners = 3;                      // in the summary's head
  };
  // Replies are consumed in order, IPv4 first. ENOENT for IPv6 is taken as a kernel without that
  // family: no fallback, and the listener [::]:22 drops out, leaving 2. Other errors, such as
  // EPERM or EACCES, discard the dumps and send the request to the text tables, which again give
  // 3. After a failed IPv4 dump no IPv6 dump is requested, so that script holds a single reply.
  const Case cases[] = {
      {"no diagnostics", {}, text_route + "no socket diagnostics"},
      {"diagnostics", {v4, v6}, "", false},
      {"no IPv6 diagnostics in this kernel", {v4, error(ENOENT)}, "", false, 2},
      {"IPv4 dump fails", {error(EPERM)}, text_route + "socket diagnostics failed: sock_diag dump: Operation not permitted"},
      {"IPv6 dump fails", {v4, error(EACCES)}, text_route + "socket diagnostics failed: sock_diag dump: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the tables moved away, a correct answer can only have come from the diagnostics.
    if (!c.tables) {
      ::rename(fx_.Path("net").c_str(), fx_.Path("net.away").c_str());
    }
    std::optional<FakeKernel> kernel;
    ProcView view = fx_.View();
    if (!c.script.empty()) {
      kernel.emplace(c.script);
      view.sock_diag = std::make_shared<sys::SockDiag>(kernel->TakeEnd());
    }
    LogCapture cap(log::LogLevel::kDebug);
    auto b = GetProcessBindings(view, 42, 1, "svc", false);
    ASSERT_TRUE(b);
    EXPECT_THAT(b->bind, ElementsAre("10.0.0.5:3306", "0.0.0.0:33060"));
    std::vector<std::string> lines = cap.Lines();
    // The fallback is reported before the summary, so its line is checked and removed first; what
    // remains must be the summary alone, whichever route was taken.
    if (!c.debug.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), c.debug);
      lines.erase(lines.begin());
    }
    EXPECT_THAT(lines, ElementsAre(summary(c.listeners)));
    if (kernel) {
      EXPECT_EQ(kernel->Finish().size(), c.script.size());  // one dump per family, at most
    }
    // SetUp runs once for the whole test and not per case, so the tables must be put back for the
    // cases that read them.
    if (!c.tables) {
      ::rename(fx_.Path("net.away").c_str(), fx_.Path("net").c_str());
    }
  }
}

// An empty process name is printed as [?]. Socket 1003 is in the host's table but not listening,
// hence "sockets 0".
TEST_F(DiscoveryTest, VerboseSummaryNamesUnmatchedSockets) {
  fx_.Process(42, "ns-host", {{"12", "socket:[1001]"}, {"3", "socket:[1003]"}});
  LogCapture cap(log::LogLevel::kVerbose);
  ASSERT_TRUE(Get(42, false, ""));
  EXPECT_THAT(cap.Lines(), ElementsAre("[INFO] GPB found 3 listeners, 3 for [?] pid 42 (ppid 1):"
                                       R"( {file "socket:[1001]" inode 1001 addr "10.0.0.5:3306"})"
                                       R"( {file "socket:[1003]" inode 1003 sockets 0})"));
}

// Without a single binding the summary is held back at the default level and appears only when
// verbose. As long as no host listener has matched, each descriptor is tried twice, first against
// the host's list and then against the namespace's, which gives the paired entries. Inode 555 is
// in no table and reads just like the connected 1003.
TEST_F(DiscoveryTest, OnlyConnectedSockets) {
  fx_.Process(42, "ns-host", {{"3", "socket:[1003]"}, {"4", "socket:[555]"}});
  {
    LogCapture cap;
    EXPECT_FALSE(Get(42));
    EXPECT_THAT(cap.Lines(), IsEmpty());
  }
  LogCapture cap(log::LogLevel::kVerbose);
  EXPECT_FALSE(Get(42));
  EXPECT_THAT(cap.Lines(), ElementsAre("[INFO] " + kHead +
                                       R"( {file "socket:[1003]" inode 1003 sockets 0})"
                                       R"( {NS file "socket:[1003]" inode 1003 sockets 0})"
                                       R"( {file "socket:[555]" inode 555 sockets 0})"
                                       R"( {NS file "socket:[555]" inode 555 sockets 0})"));
}

TEST_F(DiscoveryTest, NothingToFind) {
  LogCapture cap;
  // Pid 0 is turned away before anything is opened, so unlike the missing pid 4242 it leaves no
  // warning.
  EXPECT_FALSE(Get(0));
  EXPECT_THAT(cap.Lines(), IsEmpty());
  EXPECT_FALSE(Get(4242));
  const std::string dir = fx_.path() + "/4242/fd/";
  EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] Error opening  " + dir + " : open " + dir + ": No such file or directory"));
  // The pid's 64 bits as they came; no such process.
  EXPECT_FALSE(Get(static_cast<ns_pid>(std::int64_t{-5})));
  // The pid is printed unsigned: -5 becomes 2^64 - 5, which is 18446744073709551611.
  EXPECT_THAT(cap.Lines(), ElementsAre(HasSubstr("/18446744073709551611/fd/ : open")));

  // No listening socket anywhere: not even the descriptors are read.
  fx_.Table("net/tcp", {TcpLine(0, "0100007F:0CEA", "01", "1003")});
  // The IPv6 table has to be emptied too, since the listener [::]:22 from SetUp would otherwise
  // keep the host's list from being empty.
  fx_.Table("net/tcp6", {});
  fx_.Process(42, "ns-host", {{"3", "socket:[1003]"}});
  LogCapture verbose(log::LogLevel::kVerbose);
  EXPECT_FALSE(Get(42));
  // The same missing pid drew a warning above. Its silence here shows that the lookup stops before
  // touching the descriptors.
  EXPECT_FALSE(Get(4242));
  EXPECT_THAT(verbose.Lines(), IsEmpty());
}

TEST_F(DiscoveryTest, UndecodableAddressRaisesTheSummaryToWarn) {
  // ZZZZ is not hex, so the port of 1005 cannot be decoded. The row still counts as a listener:
  // with 1001 and the IPv6 one it makes 3.
  fx_.Table("net/tcp", {TcpLine(0, "0500000A:0CEA", "0A", "1001"), TcpLine(1, "0100007F:ZZZZ", "0A", "1005")});
  // The bad socket is on the lower descriptor so that it is met before any host match; after one,
  // the second attempt as a namespace row would not be made.
  fx_.Process(42, "ns-host", {{"1", "socket:[1005]"}, {"2", "socket:[1001]"}});
  LogCapture cap;
  auto b = Get(42);
  ASSERT_TRUE(b);
  EXPECT_THAT(b->bind, ElementsAre("10.0.0.5:3306"));
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[WARN] GPB found 3 listeners, 3 for [svc] pid 42 (ppid 1):"
                          R"( {file "socket:[1005]" inode 1005 error parsing TCP addr "0100007F:ZZZZ" /)"
                          " [1: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1005 1"
                          " 0000000000000000 100 0 0 10 0]}"
                          // Nothing in the host list yet: the same row is tried as a namespace row.
                          R"( {NS file "socket:[1005]" inode 1005 error parsing TCP addr "0100007F:ZZZZ" /)"
                          " [1: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1005 1"
                          " 0000000000000000 100 0 0 10 0]}"
                          R"( {file "socket:[1001]" inode 1001 addr "10.0.0.5:3306"})"));
  // Only the bad one: a warning, and nothing found.
  fx_.Process(43, "ns-host", {{"1", "socket:[1005]"}});
  // One undecodable row does not spoil the good ones, but when it is all there is, the result is
  // empty and the warning is the only trace.
  EXPECT_FALSE(GetProcessBindings(view_, 43, 1, "svc", false));
  EXPECT_THAT(cap.Lines(), ElementsAre(HasSubstr("[WARN] GPB found")));
}

// A container's bindings carry a tag, "HN=" plus the HOSTNAME from its environment. Before they
// are returned, the namespace is scanned for processes with the same tag and addresses, and the
// answer stands only if the target is the sole match.
TEST_F(DiscoveryTest, ContainerIsNamedAndChecked) {
  Container(77, {{"0", "/dev/null"}, {"5", "socket:[2001]"}, {"6", "socket:[2002]"}});
  const std::string head = "GPB found 3 listeners, 1 for [nginx] pid 77 (ppid 1):"
                           R"( {NS file "socket:[2001]" inode 2001 addr "0.0.0.0:8080"})";
  LogCapture cap;
  auto b = GetProcessBindings(view_, 77, 1, "nginx", false);
  ASSERT_TRUE(b);
  EXPECT_THAT(b->bind, ElementsAre("0.0.0.0:8080"));
  EXPECT_EQ(b->namespace_, "HN=3f9a0c2b7d11");
  EXPECT_THAT(cap.Lines(), ElementsAre("[INFO] " + head + " OK"));

  // A forked worker holds the same listening socket.
  Container(78, {{"5", "socket:[2001]"}});
  // Pid 78 now has an equal record, so the bindings can't be pinned on one process: nothing is
  // returned and the summary turns into a warning that lists both pids.
  EXPECT_FALSE(GetProcessBindings(view_, 77, 1, "nginx", false));
  EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] " + head +
                                       R"x( expected a single pid (77) to match "HN=3f9a0c2b7d11@(0.0.0.0:8080)",)x"
                                       " but got 2: [77 78]"));
}

// A source that hands each look's socket descriptors over in numeric order,
// as the kernel lists them, and counts the looks it takes of each process.
class NumericOrderSource : public LocalProcSource {
 public:
  using LocalProcSource::LocalProcSource;
  ProcessLook Look(ns_pid pid, std::uint32_t parts) override {
    ++looks[pid];
    ProcessLook look = LocalProcSource::Look(pid, parts);
    if (look.sockets.ok()) {
      std::sort(look.sockets->sockets.begin(), look.sockets->sockets.end(),
                [](const SocketDescriptor& a, const SocketDescriptor& b) { return a.fd < b.fd; });
    }
    return look;
  }
  std::map<ns_pid, int> looks;
};

// Every step of the namespaced route (the walk, getProcessBindingsNS, the
// scan) takes the addresses in name order of the descriptors (10 before 2
// before 3) from the one look of each process: a step that took them in
// numeric order would make the records differ.
TEST_F(DiscoveryTest, EveryStepOfTheNamespacedRouteTakesTheOneLookInNameOrder) {
  const std::map<std::string, std::string> fds = {
      {"2", "socket:[2001]"}, {"3", "socket:[2004]"}, {"10", "socket:[2003]"}};
  Container(77, fds);
  fx_.Table("77/net/tcp", {TcpLine(0, "00000000:1F90", "0A", "2001"), TcpLine(1, "00000000:1F91", "0A", "2003"),
                           TcpLine(2, "00000000:1F92", "0A", "2004")});
  const std::string head = "GPB found 3 listeners, 3 for [nginx] pid 77 (ppid 1):"
                           R"( {NS file "socket:[2003]" inode 2003 addr "0.0.0.0:8081"})"
                           R"( {NS file "socket:[2001]" inode 2001 addr "0.0.0.0:8080"})"
                           R"( {NS file "socket:[2004]" inode 2004 addr "0.0.0.0:8082"})";
  const std::string record = "HN=3f9a0c2b7d11@(0.0.0.0:8081,0.0.0.0:8080,0.0.0.0:8082)";
  struct Case {
    bool worker;  // a forked worker of the container holds the same sockets
    std::optional<std::string> answer;
    std::string line;
  };
  const Case cases[] = {
      {false, record, "[INFO] " + head + " OK"},
      {true, std::nullopt,
       "[WARN] " + head + " expected a single pid (77) to match \"" + record + "\", but got 2: [77 78]"},
  };
  for (const Case& c : cases) {
    if (c.worker) Container(78, fds);
    auto source = std::make_shared<NumericOrderSource>(fx_.path());
    ProcView view = view_;
    view.source = source;
    LogCapture cap;
    auto b = GetProcessBindings(view, 77, 1, "nginx", false);
    EXPECT_EQ(b ? std::optional<std::string>(b->String()) : std::nullopt, c.answer);
    EXPECT_THAT(cap.Lines(), ElementsAre(c.line));
    // One look at the target serves every step, and one at the worker.
    EXPECT_EQ(source->looks[77], 1);
    EXPECT_EQ(source->looks[78], c.worker ? 1 : 0);
  }
}

TEST_F(DiscoveryTest, ContainerThatCannotBeNamed) {
  // Neither source of a name is there: the environment lacks HOSTNAME and no cgroup file was
  // written. The match is still logged, but without a tag there is no check, so no " OK" and no
  // result.
  Container(77, {{"5", "socket:[2001]"}}, "ns-c", "PATH=/bin\0"s);
  LogCapture cap;
  EXPECT_FALSE(GetProcessBindings(view_, 77, 1, "nginx", false));
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[WARN] Cannot retrieve container name: environ.HOSTNAME not found ; cgroup not found",
                          "[INFO] GPB found 3 listeners, 1 for [nginx] pid 77 (ppid 1):"
                          R"( {NS file "socket:[2001]" inode 2001 addr "0.0.0.0:8080"})"));
}

TEST_F(DiscoveryTest, WithoutNamespaceSupport) {
  Container(77, {{"5", "socket:[2001]"}});
  ProcView view = fx_.View();
  // A host namespace of 0 stands for no namespace support. The container's own table is then not
  // consulted: the second count is 0, there is no NS entry, and 2001 is looked up among the host's
  // listeners only.
  view.host_ns = 0;
  LogCapture cap(log::LogLevel::kVerbose);
  EXPECT_FALSE(GetProcessBindings(view, 77, 1, "nginx", false));
  EXPECT_THAT(cap.Lines(), ElementsAre("[INFO] GPB found 3 listeners, 0 for [nginx] pid 77 (ppid 1):"
                                       R"( {file "socket:[2001]" inode 2001 sockets 0})"));
}

TEST_F(DiscoveryTest, HostMatchAfterANamespaceMatchTakesTheOrdinaryRoute) {
  // Descriptor 1 matches in the namespace, then descriptor 2 matches on the host. The host match
  // wins: the earlier namespace binding is dropped from the result, descriptor 3 is not tried as a
  // namespace socket, and neither tag nor " OK" check follows.
  Container(77, {{"1", "socket:[2001]"}, {"2", "socket:[1001]"}, {"3", "socket:[2001]"}});
  LogCapture cap;
  auto b = GetProcessBindings(view_, 77, 1, "x", true);
  ASSERT_TRUE(b);
  EXPECT_THAT(b->bind, ElementsAre("10.0.0.5:3306"));
  EXPECT_EQ(b->namespace_, "");
  EXPECT_THAT(cap.Lines(), ElementsAre("[INFO] GPB found 3 listeners, 1 for [x] pid 77 (ppid 1):"
                                       R"( {NS file "socket:[2001]" inode 2001 addr "0.0.0.0:8080"})"
                                       R"( {file "socket:[1001]" inode 1001 addr "10.0.0.5:3306"})"));
}

// Only processes of the target's namespace can share its sockets: others are
// told apart by their namespace alone, whatever their tag and addresses, and
// nothing of theirs is read beyond that (a broken table or a vanished
// descriptor directory there stays silent).
TEST_F(DiscoveryTest, ScanSkipsOtherNamespaces) {
  Container(77, {{"5", "socket:[2001]"}});
  Container(90, {{"5", "socket:[2001]"}}, "ns-90", "HOSTNAME=0000000000aa\0"s);
  // Reading this table or the removed descriptor directory would log something, and the test
  // accepts one line only.
  fx_.WriteFile("90/net/tcp", "header\nbroken line\n");
  ::unlink(fx_.Path("90/fd/5").c_str());
  ::rmdir(fx_.Path("90/fd").c_str());
  Container(91, {{"5", "socket:[2001]"}}, "ns-91", "");
  fx_.Process(92, "ns-host", {{"5", "socket:[1001]"}});
  // Impostors: the same tag and the same address, in namespaces of their own.
  Container(93, {{"5", "socket:[2001]"}}, "ns-93");
  Container(94, {{"5", "socket:[2001]"}}, "ns-94");
  fx_.WriteFile("94/net/tcp", "header\nbroken line\n");
  ::unlink(fx_.Path("94/fd/5").c_str());
  ::rmdir(fx_.Path("94/fd").c_str());
  Container(95, {{"5", "socket:[2001]"}}, "ns-c", "");  // the same namespace, cannot be named: quiet
  // None of these names is a usable pid: two are not numbers, one is zero, one has a leading zero
  // and the last doesn't fit in 64 bits. The scan has to pass over them without a word.
  for (const char* entry : {"self2", "sys", "0", "01", "99999999999999999999999"}) fx_.MakeDir(entry);
  LogCapture cap;
  auto b = GetProcessBindings(view_, 77, 1, "nginx", false);
  ASSERT_TRUE(b);
  EXPECT_THAT(cap.Lines(), ElementsAre(HasSubstr(" OK")));
}

// A process of the same container whose descriptors vanish mid-scan is
// reported even though the scan is quiet.
TEST_F(DiscoveryTest, ScanReportsVanishedDescriptorsOfTheSameContainer) {
  Container(77, {{"5", "socket:[2001]"}});
  // Created without descriptors so that its fd directory is empty and rmdir can remove it.
  Container(79, {});
  ::rmdir(fx_.Path("79/fd").c_str());
  LogCapture cap;
  ASSERT_TRUE(GetProcessBindings(view_, 77, 1, "nginx", false));
  const std::string dir = fx_.path() + "/79/fd/";
  // The warning comes first because the scan finishes before the summary is written. Pid 79 yields
  // no record to compare, so 77 remains the only match and the answer stands.
  EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] Error opening  " + dir + " : open " + dir + ": No such file or directory",
                                       HasSubstr(" OK")));
}

TEST_F(DiscoveryTest, NamespacedBindingsOfOneProcess) {
  // Two descriptors refer to the same listener and give the address twice; the connection 2002 on
  // descriptor 7 adds nothing.
  Container(77, {{"5", "socket:[2001]"}, {"6", "socket:[2001]"}, {"7", "socket:[2002]"}});
  fx_.Process(42, "ns-host", {{"1", "socket:[1001]"}});
  ListenTables tables(view_);
  LogCapture cap(log::LogLevel::kDebug);
  auto b = getProcessBindingsNS(tables, 77, /*quiet=*/false, /*sort=*/false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "HN=3f9a0c2b7d11@(0.0.0.0:8080,0.0.0.0:8080)");  // one per descriptor
  // Namespaces are identified by the inode numbers of files in the tree, which differ from run to
  // run, so the expected line is built from stat.
  struct stat c, h;
  ::stat(fx_.Path("ns-c").c_str(), &c);
  ::stat(fx_.Path("ns-host").c_str(), &h);
  const std::string bind_line = fmt::format("[DEBUG] pid 77 inode {}(!={}) binding 0.0.0.0:8080", c.st_ino, h.st_ino);
  // The lookups for both descriptors are logged first, and the binding lines follow once all
  // descriptors are done.
  EXPECT_THAT(cap.Lines(), ElementsAre("[DEBUG] GLS pid 77 has 1 sockets matching inode 2001",
                                       "[DEBUG] GLS pid 77 socket binding for inode 2001: '0.0.0.0:8080'",
                                       "[DEBUG] GLS pid 77 has 1 sockets matching inode 2001",
                                       "[DEBUG] GLS pid 77 socket binding for inode 2001: '0.0.0.0:8080'", bind_line,
                                       bind_line));
  // Quiet: only the lines of the operations it calls.
  EXPECT_TRUE(getProcessBindingsNS(tables, 77, /*quiet=*/true, false));
  EXPECT_THAT(cap.Lines(), ::testing::Each(HasSubstr("GLS pid 77")));
  // A process of the host's namespace has none, silently.
  EXPECT_FALSE(getProcessBindingsNS(tables, 42, false, false));
  EXPECT_FALSE(getProcessBindingsNS(tables, 4242, false, false));
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

TEST_F(DiscoveryTest, RowsMatchedByTwoListenersContributeNothing) {
  Container(77, {{"5", "socket:[2001]"}});
  // Both rows claim inode 2001, on ports 8080 and 8081. An inode has to match exactly one row to
  // give an address, so neither is chosen and the process ends up without bindings.
  fx_.Table("77/net/tcp", {TcpLine(0, "00000000:1F90", "0A", "2001"), TcpLine(1, "00000000:1F91", "0A", "2001")});
  ListenTables tables(view_);
  EXPECT_THAT(getListenSockets(tables, 77), IsEmpty());
  EXPECT_FALSE(getProcessBindingsNS(tables, 77, false, false));
}

TEST_F(DiscoveryTest, EachNamespaceIsReadOnce) {
  Container(77, {});
  Container(78, {});
  Container(90, {}, "ns-90");
  fx_.Process(42, "ns-host");
  ListenTables tables(view_);
  EXPECT_EQ(tables.Host().table.size(), 3u);
  EXPECT_EQ(&tables.OfProcess(42), &tables.Host());
  EXPECT_EQ(tables.files_read(), 2);
  EXPECT_EQ(tables.OfProcess(77).table.size(), 1u);
  EXPECT_EQ(&tables.OfProcess(78), &tables.OfProcess(77));
  EXPECT_EQ(tables.files_read(), 4);
  tables.OfProcess(90);
  EXPECT_EQ(tables.files_read(), 6);
  // A process that is gone is looked at (and its tables fail) once in a
  // request, like any other.
  tables.OfProcess(4242);
  tables.OfProcess(4242);
  EXPECT_EQ(tables.files_read(), 8);
}

TEST_F(DiscoveryTest, BindingsPidsListsEqualRecordsOfTheNamespaceInNameOrder) {
  Container(77, {{"5", "socket:[2001]"}});
  Container(100, {{"9", "socket:[2001]"}});
  Container(8, {{"9", "socket:[2001]"}, {"10", "socket:[2001]"}});  // differs: two binds
  Container(9, {{"9", "socket:[2001]"}}, "ns-other");                 // equal, elsewhere
  fx_.Process(42, "ns-host", {{"1", "socket:[1001]"}});
  ListenTables tables(view_);
  const ns_inode ns = getNetNamespaceInode(view_, 77);
  Bindings want{{"0.0.0.0:8080"}, "HN=3f9a0c2b7d11"};
  // Pids come in the text order of their directory names, so "100" precedes "77". Pid 8 is left
  // out because its two bindings differ from the single one wanted, and pid 9 because it is in
  // another namespace.
  EXPECT_THAT(getBindingsPIDs(tables, ns, want, false), ElementsAre(100, 77));
  EXPECT_THAT(getBindingsPIDs(tables, getNetNamespaceInode(view_, 9), want, false), ElementsAre(9));
  EXPECT_THAT(getBindingsPIDs(tables, ns, Bindings{{"0.0.0.0:8080"}, "HN=000000000000"}, false), IsEmpty());
  // Processes in the host's namespace have no namespaced bindings, and namespace 0 matches no
  // process, so both give an empty list.
  EXPECT_THAT(getBindingsPIDs(tables, view_.host_ns, want, false), IsEmpty());
  EXPECT_THAT(getBindingsPIDs(tables, 0, want, false), IsEmpty());
}

// A pid that ends and is handed to another process while a request is
// answered: whatever the request learns about the pid comes from one
// process. The fixture's process 77 (a container on 0.0.0.0:8080) is
// replaced by another one (another namespace, tag and listener on
// 0.0.0.0:9090) before the request, or right after the look at it has opened
// its directory. Returns the answer's text form (or nothing) and the lines.
std::pair<std::optional<std::string>, std::string> AskWhileReused(DiscoveryTest& t, ProcFixture& fx, bool before) {
  t.Container(77, {{"5", "socket:[2001]"}});
  t.Container(78, {{"5", "socket:[3001]"}}, "ns-other", "HOSTNAME=0000000000bb\0"s);
  fx.Table("78/net/tcp", {TcpLine(0, "00000000:2382", "0A", "3001")});
  bool reused = false;
  auto reuse = [&] {
    if (reused) return;
    reused = true;
    EXPECT_EQ(::rename(fx.Path("77").c_str(), fx.Path("77-ended").c_str()), 0);
    EXPECT_EQ(::rename(fx.Path("78").c_str(), fx.Path("77").c_str()), 0);
  };
  auto source = std::make_shared<LocalProcSource>(fx.path());
  if (before) {
    reuse();
  } else {
    source->SetAfterOpenForTesting(reuse);
  }
  ProcView view = fx.View();
  view.source = source;
  LogCapture cap;
  std::optional<Bindings> b = GetProcessBindings(view, 77, 1, "nginx", false);
  EXPECT_TRUE(reused);
  return {b ? std::optional<std::string>(b->String()) : std::nullopt, ::testing::PrintToString(cap.Lines())};
}

TEST_F(DiscoveryTest, APidReusedBeforeTheRequestIsTheNewProcess) {
  auto [answer, lines] = AskWhileReused(*this, fx_, /*before=*/true);
  EXPECT_EQ(answer, "HN=0000000000bb@(0.0.0.0:9090)");
  EXPECT_EQ(lines.find("2001"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" OK"), std::string::npos) << lines;
}

TEST_F(DiscoveryTest, APidReusedMidRequestNeverMixesTwoProcesses) {
  auto [answer, lines] = AskWhileReused(*this, fx_, /*before=*/false);
  // Everything the look read is the first process's: never its listener
  // under the other's tag, nor the other's sockets or tables in its summary.
  EXPECT_EQ(lines.find("3001"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("9090"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("0000000000bb"), std::string::npos) << lines;
  // The scan then finds the pid in another namespace: no process shows the
  // first one's bindings any more, and the answer is empty.
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_NE(lines.find("HN=3f9a0c2b7d11@(0.0.0.0:8080)\\\", but got 0: []"), std::string::npos) << lines;
}

}  // namespace
}  // namespace quellor::ps
