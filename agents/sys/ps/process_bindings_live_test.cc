// Discovery against the real /proc: listeners, connections and "containers"
// (processes in network namespaces of their own) made by helper processes.
//
// Run as root, the test program re-executes itself inside a private PID
// namespace with its own /proc, where it is process 1: the machine-wide scan
// then sees only its own helpers, and process 1's namespace can be examined.
// It also gets a network namespace of its own (loopback up), so the host's
// tables hold only the sockets the tests make, whatever else runs on the
// machine. Without root or namespaces the tests that need them skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/sys/ps/cgroups_testing.h"
#include "agents/sys/ps/diag_rows.h"
#include "agents/sys/ps/listen_index.h"
#include "agents/sys/ps/ns_support.h"
#include "agents/sys/ps/proc_testing.h"
#include "agents/sys/ps/process_bindings.h"
#include "agents/sys/ps/socket_table.h"
#include "agents/sys/ps/startup_view.h"
#include "core/emulation_testing.h"
#include "core/os/os.h"
#include "core/os/subprocess.h"
#include "xnet/bind_str.h"

namespace quellor::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::LogCapture;

constexpr char kInPidNamespace[] = "QUELLOR_LIVE_TEST_PIDNS";

// ---------------------------------------------------------------------------
// Helper process: --helper [--netns] [--fork-worker] [--connect PORT] FD=ADDR...
// Listens on each ADDR ("127.0.0.1:0", "[::1]:0") with the socket at
// descriptor FD, prints "ready PORT... [worker PID]" and waits for the end of
// its standard input.

[[noreturn]] void HelperFail(const char* what) {
  std::fprintf(stdout, "error %s: %s\n", what, std::strerror(errno));
  std::fflush(stdout);
  std::_Exit(2);
}

int HelperMain(int argc, char** argv) {
  bool fork_worker = false;
  std::vector<std::uint16_t> ports;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--netns") {
      if (::unshare(CLONE_NEWNET) != 0) HelperFail("unshare");
    } else if (arg == "--fork-worker") {
      fork_worker = true;
    } else if (arg == "--connect" && i + 1 < argc) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[++i])));
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) HelperFail("connect");
    } else {
      auto eq = arg.find('=');
      int fd = std::atoi(arg.substr(0, eq).c_str());
      auto ipp = xnet::GetIPAndPort(arg.substr(eq + 1));
      if (!ipp) HelperFail("address");
      // Keep the requested address as given (an IPv4-mapped one stays IPv6).
      bool v6 = arg.find('[') != std::string::npos;
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(ipp->port);
        std::string host = arg.substr(eq + 2, arg.rfind(']') - eq - 2);
        ::inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr);
        len = sizeof *sin6;
      } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(ipp->port);
        std::memcpy(&sin->sin_addr, ipp->ip.bytes().data(), 4);
        len = sizeof *sin;
      }
      int s = ::socket(ss.ss_family, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (v6 && ipp->ip.size() == 16) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 16) != 0) {
        HelperFail("listen");
      }
      ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
      ports.push_back(ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
      if (s != fd) {
        if (::dup2(s, fd) < 0) HelperFail("dup2");
        ::close(s);
      }
    }
  }
  pid_t worker = -1;
  if (fork_worker) {
    worker = ::fork();
    if (worker == 0) {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      std::_Exit(0);
    }
  }
  std::string line = "ready";
  for (auto p : ports) line += " " + std::to_string(p);
  if (worker > 0) line += " worker " + std::to_string(worker);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  if (worker > 0) ::waitpid(worker, nullptr, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Test side.

// The path of this program, for starting helpers and for re-executing it.
std::string SelfPath() {
  std::string self;
  return os::Readlink("/proc/self/exe", &self) ? std::string() : self;
}

// A running helper; stopped (its input closed, then reaped) when destroyed.
class Helper {
 public:
  static std::unique_ptr<Helper> Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {SelfPath(), "--helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<os::Subprocess> child = os::Subprocess::Spawn(argv, {.env = env});
    if (!child.ok()) {
      ADD_FAILURE() << "helper did not start: " << child.error().message();
      return nullptr;
    }
    auto h = std::unique_ptr<Helper>(new Helper(std::move(*child)));
    std::string line;
    pollfd pfd{h->child_.output().get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) == 1) {
      char buf[256];
      ssize_t n = ::read(pfd.fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    h->child_.output().reset();
    if (line.rfind("ready", 0) != 0) {
      ADD_FAILURE() << "helper did not start: " << line;
      return nullptr;
    }
    std::istringstream words(line.substr(5));
    std::string w;
    while (words >> w) {
      if (w == "worker") {
        words >> h->worker;
      } else {
        h->ports.push_back(static_cast<std::uint16_t>(std::stoi(w)));
      }
    }
    return h;
  }

  ~Helper() {
    child_.CloseInput();
    (void)child_.WaitFor(std::chrono::seconds(30));
  }

  const pid_t pid;
  pid_t worker = -1;
  std::vector<std::uint16_t> ports;

 private:
  explicit Helper(os::Subprocess child) : pid(child.pid()), child_(std::move(child)) {}
  os::Subprocess child_;
};

const std::vector<std::string> kPlainEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

std::string RandomHex(std::size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string s;
  while (s.size() < n) s += "0123456789abcdef"[rng() % 16];
  return s;
}

// A devices control group made for a test, removed (with the parents it had
// to make) when destroyed, and listed meanwhile so that a test that is killed
// leaves nothing the next run cannot sweep (cgroups_testing.h). Processes
// must have left it by then.
class DevicesCgroup {
 public:
  static constexpr char kRoot[] = "/sys/fs/cgroup/devices";

  static std::unique_ptr<DevicesCgroup> Make(const std::string& rel) {
    struct stat st;
    if (::stat((std::string(kRoot) + "/cgroup.procs").c_str(), &st) != 0) return nullptr;
    auto cg = std::unique_ptr<DevicesCgroup>(new DevicesCgroup);
    if (!testing::MakeListedGroup(kRoot, "devices", rel, &cg->made_)) return nullptr;
    cg->path_ = std::string(kRoot) + "/" + rel;
    return cg;
  }

  bool Add(pid_t pid) const {
    FILE* f = std::fopen((path_ + "/cgroup.procs").c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fprintf(f, "%d\n", pid) > 0;
    return std::fclose(f) == 0 && ok;
  }

  ~DevicesCgroup() { testing::RemoveListedGroups(kRoot, "devices", made_); }

 private:
  DevicesCgroup() = default;
  std::string path_;
  std::vector<std::string> made_;
};

// Listening addresses of pid as `ss -ltnpH` shows them, as bind strings.
std::set<std::string> SsListeners(pid_t pid) {
  std::set<std::string> out;
  std::unique_ptr<FILE, int (*)(FILE*)> ss(::popen("ss -ltnpH 2>/dev/null", "r"), &::pclose);
  if (!ss) return out;
  char buf[4096];
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  while (std::fgets(buf, sizeof buf, ss.get()) != nullptr) {
    std::string line = buf;
    if (line.find(tag) == std::string::npos) continue;
    std::istringstream words(line);
    std::string state, recvq, sendq, local;
    words >> state >> recvq >> sendq >> local;
    if (local.rfind("*:", 0) == 0) local = "[::]" + local.substr(1);
    out.insert(xnet::GetBindStr(local));
  }
  return out;
}

// A listening socket of this process on addr ("127.0.0.1", "::1"), port 0.
os::UniqueFd Listen(const std::string& addr, bool v6only = true) {
  const bool v6 = addr.find(':') != std::string::npos;
  os::UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ss.ss_family = v6 ? AF_INET6 : AF_INET;
  void* at = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  int one = v6only ? 1 : 0;
  if (v6) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::inet_pton(ss.ss_family, addr.c_str(), at) != 1 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(s.get(), 4) != 0) {
    ADD_FAILURE() << "listen on " << addr << ": " << std::strerror(errno);
  }
  return s;
}

class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { view_ = ReadStartupView(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The tests start this program again as their helper processes; under a
    // user-mode emulator that binfmt_misc does not name, the kernel cannot
    // run a program of the emulated architecture.
    if (std::string why = EmulatedBecause(); !why.empty()) {
      GTEST_SKIP() << "this program " << why << ", which cannot start it again as a helper";
    }
  }

  // The start-up view, as the helper reads it.
  static const ProcView& View() { return view_; }
  std::optional<Bindings> Get(pid_t pid, std::string_view name, bool sort) {
    return GetProcessBindings(View(), static_cast<ns_pid>(pid), 1, name, sort);
  }
  // Namespaced tests need process 1's namespace, which is ours in the
  // private PID namespace.
  bool NamespacesUsable() const { return View().host_ns != 0; }

 private:
  inline static ProcView view_;
};

// In the private PID namespace process 1 is this program: its network
// namespace is the host namespace, set once.
TEST_F(LiveTest, EnableNamespacesUsesProcessOne) {
  struct stat st;
  if (::stat("/proc/1/ns/net", &st) != 0) GTEST_SKIP() << "process 1's namespace cannot be examined here";
  EXPECT_EQ(View().host_ns, st.st_ino);
  LocalProcSource startup;
  ProcView again = View();
  EnableNamespaces(&again, startup);
  EXPECT_EQ(again.host_ns, st.st_ino);
  ProcView fresh{.source = std::make_shared<LocalProcSource>()};
  EnableNamespaces(&fresh, startup);
  EXPECT_EQ(fresh.host_ns, st.st_ino);
}

TEST_F(LiveTest, HostListenersInDescriptorOrderOrSorted) {
  // Descriptor names in byte order: 100, 12, 20, 3, 9.
  auto h = Helper::Start({"12=127.0.0.1:0", "9=0.0.0.0:0", "20=[::]:0", "3=[::1]:0", "100=[::ffff:127.0.0.1]:0"},
                         kPlainEnv);
  ASSERT_TRUE(h);
  const auto& p = h->ports;
  const std::string a12 = "127.0.0.1:" + std::to_string(p[0]), a9 = "0.0.0.0:" + std::to_string(p[1]),
                    a20 = "[::]:" + std::to_string(p[2]), a3 = "[::1]:" + std::to_string(p[3]),
                    a100 = "127.0.0.1:" + std::to_string(p[4]);
  LogCapture cap;
  auto b = Get(h->pid, "svc", false);
  ASSERT_TRUE(b);
  EXPECT_THAT(b->bind, ElementsAre(a100, a12, a20, a3, a9));
  EXPECT_EQ(b->namespace_, "");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string piece = R"re( \{file "socket:\[\d+\]" inode \d+ addr "([^"]+)"\})re";
  std::regex summary(R"(\[INFO\] GPB found (\d+) listeners, (\d+) for \[svc\] pid )" + std::to_string(h->pid) +
                     R"( \(ppid 1\):)" + piece + piece + piece + piece + piece);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, summary)) << lines[0];
  EXPECT_EQ(m[1], m[2]);  // the process's namespace is the host's: the same rows
  EXPECT_EQ(std::vector<std::string>({m[3], m[4], m[5], m[6], m[7]}),
            (std::vector<std::string>{a100, a12, a20, a3, a9}));

  b = Get(h->pid, "svc", true);
  ASSERT_TRUE(b);
  std::vector<std::string> sorted = {a100, a12, a20, a3, a9};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(b->bind, sorted);

  // The same addresses as ss reports for the process.
  if (::access("/usr/bin/ss", X_OK) == 0 || ::access("/bin/ss", X_OK) == 0) {
    EXPECT_EQ(SsListeners(h->pid), std::set<std::string>(sorted.begin(), sorted.end()));
  }
}

TEST_F(LiveTest, ConnectedSocketsOnly) {
  os::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sin), len), 0);
  ASSERT_EQ(::listen(s.get(), 4), 0);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  auto h = Helper::Start({"--connect", std::to_string(ntohs(sin.sin_port))}, kPlainEnv);
  ASSERT_TRUE(h);
  LogCapture cap;
  EXPECT_FALSE(Get(h->pid, "client", true));
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

TEST_F(LiveTest, NoSuchProcess) {
  os::UniqueFd listener = Listen("127.0.0.1");  // so that there is something to match
  LogCapture cap;
  EXPECT_FALSE(Get(0, "x", false));
  EXPECT_THAT(cap.Lines(), IsEmpty());
  EXPECT_FALSE(Get(-1, "x", false));
  EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] Error opening  /proc/18446744073709551615/fd/ : open "
                                       "/proc/18446744073709551615/fd/: No such file or directory"));
}

// Columns 1, 3 and 9 of each row, with how often each comes.
std::map<std::string, int> RowTexts(const SocketTable& t) {
  std::map<std::string, int> out;
  for (const SocketRow& r : t.rows()) {
    ++out[std::string(r.Field(kColumnLocalAddress)) + " " + std::string(r.Field(kColumnState)) + " " +
          std::string(r.Field(kColumnInode))];
  }
  return out;
}

// Tests on the namespace of this program, which must hold nothing but what
// they make.
class OwnNamespaceTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    if (IsSkipped()) return;
    if (std::getenv(kInPidNamespace) == nullptr) GTEST_SKIP() << "needs a network namespace of its own";
    if (!View().sock_diag) GTEST_SKIP() << "no socket diagnostics here";
  }
};

// The socket diagnostics give exactly the listening rows of the text tables:
// every kind of address, and more sockets than one reply datagram holds
// (such a dump is taken again, so its sockets come in several rows each).
TEST_F(OwnNamespaceTest, DiagnosticsRowsAreTheTextTablesListeningRows) {
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 8192 && lim.rlim_max >= 8192) {
    lim.rlim_cur = 8192;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 8192) GTEST_SKIP() << "too few descriptors";
  std::vector<os::UniqueFd> keep;
  for (const char* addr : {"127.0.0.1", "0.0.0.0", "::", "::1"}) keep.push_back(Listen(addr));
  keep.push_back(Listen("::ffff:127.0.0.1", /*v6only=*/false));
  // A connection: its rows are no listening rows.
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ::getsockname(keep[0].get(), reinterpret_cast<sockaddr*>(&sin), &len);
  os::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sin), len), 0);
  os::UniqueFd server(::accept4(keep[0].get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  // Some thousands more, over both families and several addresses.
  for (int i = 0; i < 3000; ++i) keep.push_back(Listen(i % 3 == 0 ? "::1" : "127.0.0." + std::to_string(1 + i % 5)));

  SocketTable diag;
  ASSERT_FALSE(ReadListeningSockets(*View().sock_diag, &diag));
  SocketTable text;
  ReadNamespaceTables(View().Source(), kOwnProcess, TableMode::kListeningRows, &text);
  auto sockets = [](const SocketTable& t) {
    std::map<std::string, int> rows = RowTexts(t);
    for (auto& [row, count] : rows) count = 1;
    return rows;
  };
  EXPECT_EQ(ListenIndex(diag).size(), keep.size());
  EXPECT_EQ(text.size(), keep.size());
  EXPECT_EQ(sockets(diag), RowTexts(text));
  // The first five by their decoded addresses.
  std::vector<std::string> want = {"127.0.0.1", "0.0.0.0", "[::]", "[::1]", "127.0.0.1"};
  ListenIndex index(diag);
  for (std::size_t i = 0; i < want.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::fstat(keep[i].get(), &st), 0);
    auto rows = index.Find(std::to_string(st.st_ino));
    ASSERT_EQ(rows.size(), 1u) << want[i];
    auto addr = parseAddrFromProc(rows[0]->Field(kColumnLocalAddress));
    ASSERT_TRUE(addr);
    std::string text_addr = TcpAddrText(*addr);
    EXPECT_EQ(text_addr.substr(0, text_addr.rfind(':')), want[i]);
  }
}

// Without the socket diagnostics a request reads the text tables: the same
// answers and the same lines. The namespace holds IPv4 listeners only and no
// connection, the case where a text table costs most.
TEST_F(OwnNamespaceTest, AnswersAndLinesDoNotDependOnTheRoute) {
  auto v4 = Helper::Start({"3=127.0.0.1:0", "4=0.0.0.0:0", "5=127.0.0.2:0"}, kPlainEnv);
  ASSERT_TRUE(v4);
  ProcView text_only = View();
  text_only.sock_diag.reset();
  std::vector<std::string> want_lines;
  const ProcView* views[] = {&View(), &text_only};
  for (const ProcView* view : views) {
    for (bool sort : {false, true}) {
      LogCapture cap(log::LogLevel::kVerbose);
      auto b = GetProcessBindings(*view, static_cast<ns_pid>(v4->pid), 1, "svc", sort);
      ASSERT_TRUE(b);
      std::vector<std::string> binds = {"127.0.0.1:" + std::to_string(v4->ports[0]),
                                        "0.0.0.0:" + std::to_string(v4->ports[1]),
                                        "127.0.0.2:" + std::to_string(v4->ports[2])};
      if (sort) std::sort(binds.begin(), binds.end());
      EXPECT_EQ(b->bind, binds);
      auto lines = cap.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::StartsWith("[INFO] GPB found 3 listeners, 3 for [svc] pid "));
      if (view == &View()) {
        want_lines.push_back(lines[0]);
      } else {
        EXPECT_EQ(lines[0], want_lines[sort ? 1 : 0]);
      }
    }
  }
}

// The summary of a container listening on 0.0.0.0:8080 and [::]:8080 (a
// POSIX extended regular expression).
std::string ContainerSummary(pid_t pid, std::string_view end) {
  return R"(\[(INFO|WARN)\] GPB found [0-9]+ listeners, 2 for \[svc\] pid )" + std::to_string(pid) +
         R"( \(ppid 1\): \{NS file "socket:\[[0-9]+\]" inode [0-9]+ addr "0\.0\.0\.0:8080"\})"
         R"( \{NS file "socket:\[[0-9]+\]" inode [0-9]+ addr "\[::\]:8080"\})" +
         std::string(end);
}

const std::vector<std::string> kContainerListeners = {"--netns", "3=0.0.0.0:8080", "4=[::]:8080"};

TEST_F(LiveTest, ContainerNamedFromHostname) {
  if (!NamespacesUsable()) GTEST_SKIP() << "namespace support is off here";
  std::string id = RandomHex(12);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto h = Helper::Start(kContainerListeners, {"A=1", "HOSTNAME=" + upper, "HOSTNAME=000000000000"});
  ASSERT_TRUE(h);
  for (bool sort : {false, true}) {
    LogCapture cap;
    auto b = Get(h->pid, "svc", sort);
    ASSERT_TRUE(b);
    EXPECT_THAT(b->bind, ElementsAre("0.0.0.0:8080", "[::]:8080"));
    EXPECT_EQ(b->namespace_, "HN=" + id);
    EXPECT_THAT(cap.Lines(), ElementsAre(MatchesRegex(ContainerSummary(h->pid, " OK"))));
  }
}

TEST_F(LiveTest, ContainerNamedFromControlGroup) {
  if (!NamespacesUsable()) GTEST_SKIP() << "namespace support is off here";
  const std::string id = RandomHex(64);
  const std::string name = "Qt" + RandomHex(8);
  const struct {
    std::string group;
    bool sort;
    std::string tag;
  } cases[] = {
      {"docker/" + id, false, "HN=" + id.substr(0, 12)},
      {"lxc/" + name + "/system.slice/web.service", true, "LX=" + name},
  };
  for (const auto& c : cases) {
    auto cg = DevicesCgroup::Make(c.group);
    if (!cg) GTEST_SKIP() << "no devices control group";
    auto h = Helper::Start(kContainerListeners, kPlainEnv);
    ASSERT_TRUE(h);
    ASSERT_TRUE(cg->Add(h->pid));
    LogCapture cap;
    auto b = Get(h->pid, "svc", c.sort);
    ASSERT_TRUE(b) << c.group;
    EXPECT_EQ(b->String(), c.tag + "@(0.0.0.0:8080,[::]:8080)");
    EXPECT_THAT(cap.Lines(), ElementsAre(MatchesRegex(ContainerSummary(h->pid, " OK"))));
  }
}

TEST_F(LiveTest, ContainerThatCannotBeNamed) {
  if (!NamespacesUsable()) GTEST_SKIP() << "namespace support is off here";
  // A control group of its own, so that whatever holds the test leaves no
  // container id behind.
  auto cg = DevicesCgroup::Make("quellor-test-" + RandomHex(8));
  if (!cg) GTEST_SKIP() << "no devices control group";
  auto h = Helper::Start(kContainerListeners, kPlainEnv);
  ASSERT_TRUE(h);
  ASSERT_TRUE(cg->Add(h->pid));
  LogCapture cap;
  EXPECT_FALSE(Get(h->pid, "svc", false));
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[WARN] Cannot retrieve container name: environ.HOSTNAME not found ; /docker/ not found; "
                          "/lxc/ not found",
                          MatchesRegex(ContainerSummary(h->pid, ""))));
}

TEST_F(LiveTest, ForkedWorkerSharesTheListener) {
  if (!NamespacesUsable()) GTEST_SKIP() << "namespace support is off here";
  std::string id = RandomHex(12);
  std::vector<std::string> args = kContainerListeners;
  args.push_back("--fork-worker");
  auto h = Helper::Start(args, {"HOSTNAME=" + id});
  ASSERT_TRUE(h);
  ASSERT_GT(h->worker, 0);
  std::vector<std::string> pids = {std::to_string(h->pid), std::to_string(h->worker)};
  std::sort(pids.begin(), pids.end());  // /proc name order
  LogCapture cap;
  EXPECT_FALSE(Get(h->pid, "svc", false));
  EXPECT_THAT(cap.Lines(), ElementsAre(MatchesRegex(ContainerSummary(
                               h->pid, R"( expected a single pid \()" + std::to_string(h->pid) +
                                           R"(\) to match "HN=)" + id +
                                           R"re(@\(0\.0\.0\.0:8080,\[::\]:8080\)", but got 2: \[)re" + pids[0] + " " +
                                           pids[1] + R"(\])"))));
}

// Re-executes the program as process 1 of a private PID namespace with its
// own /proc, when running as root and the system allows it.
void EnterPidNamespace(char** argv) {
  if (::geteuid() != 0 || ::getpid() == 1 || std::getenv(kInPidNamespace) != nullptr) return;
  if (!EmulatedBecause().empty()) return;  // unshare could not start this program
  pid_t probe = ::fork();
  if (probe == 0) std::_Exit(::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
  std::string self = SelfPath();
  if (self.empty()) return;
  ::setenv(kInPidNamespace, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--pid"), const_cast<char*>("--net"),
                             const_cast<char*>("--fork"), const_cast<char*>("--mount-proc"), self.data()};
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execvp("unshare", args.data());
  ::unsetenv(kInPidNamespace);  // no unshare program: run here
}

// Brings the loopback interface of a new network namespace up.
void BringLoopbackUp() {
  os::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ::ioctl(s.get(), SIOCSIFFLAGS, &ifr);
}

}  // namespace
}  // namespace quellor::ps

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--helper") == 0) return quellor::ps::HelperMain(argc, argv);
  quellor::ps::testing::BecomeRunOwner();  // its control groups are listed under it
  quellor::ps::EnterPidNamespace(argv);
  if (std::getenv(quellor::ps::kInPidNamespace) != nullptr) quellor::ps::BringLoopbackUp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
