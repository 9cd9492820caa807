#include "agents/quellor/reader/reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/quellor/reader/client.h"
#include "agents/quellor/reader/wire.h"
#include "agents/quellor/sandbox/filter.h"
#include "agents/quellor/sandbox/sandbox_testing.h"
#include "agents/sys/ps/open_files.h"
#include "agents/sys/ps/proc_view.h"
#include "core/os/message.h"
#include "core/os/subprocess_testing.h"
#include "core/os/temp_dir_testing.h"
#include "log/log_testing.h"

namespace quellor::reader {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pid no kernel hands out (pid_max is at most this), never the pid of a
// process.
constexpr std::uint64_t kNoSuchPid = kMaxPid;

std::pair<os::UniqueFd, os::UniqueFd> Pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  return {os::UniqueFd(ends[0]), os::UniqueFd(ends[1])};
}

// A reader (unconfined) in a child process, for the length of a test.
class ReaderProcess {
 public:
  explicit ReaderProcess(const Limits& limits = {}) {
    auto [mine, theirs] = Pair();
    pid_ = ::fork();
    if (pid_ == 0) {
      mine.reset();
      ::_exit(Serve(theirs.get(), limits) ? 1 : 0);
    }
    sock_ = std::move(mine);
  }
  ~ReaderProcess() {
    sock_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);  // it ends with the pair
  }

  os::UniqueFd TakeSock() { return std::move(sock_); }
  int sock() const { return sock_.get(); }

 private:
  pid_t pid_ = -1;
  os::UniqueFd sock_;
};

// A process that waits, with a few descriptors of its own, until it is killed.
class Sleeper {
 public:
  Sleeper() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      int s[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, s);
      ::open("/dev/null", O_RDONLY);
      [[maybe_unused]] ssize_t n = ::write(p[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c;
    EXPECT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

ReplyHeader Exchange(int sock, std::span<const std::byte> request) {
  EXPECT_EQ(::send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ReplyHeader h;
  std::byte buf[kMaxMessageBytes];
  ssize_t n = ::recv(sock, buf, sizeof buf, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof h));
  std::memcpy(&h, buf, sizeof h);
  return h;
}

TEST(ReaderTest, RefusesRecordsThatAreNoRequestAndGoesOn) {
  ReaderProcess reader;
  auto req = [](std::uint32_t op, std::uint32_t arg, std::uint64_t pid) { return Request{op, arg, pid}; };
  const std::vector<std::pair<std::string, Request>> bad = {
      {"operation 0", req(0, 0, 1)},
      {"operation 5", req(5, 0, 1)},
      {"operation 2^32-1", req(UINT32_MAX, 0, 1)},
      {"listing with a pid", req(1, 0, 1)},
      {"listing with an arg", req(1, 1, 0)},
      {"status of a pid past the highest", req(2, 0, kMaxPid + 1)},
      {"status of pid 2^64-1", req(2, 0, UINT64_MAX)},
      {"status with an arg", req(2, 1, 1)},
      {"look at pid 0", req(3, ps::kLookAll, 0)},
      {"look at a pid past the highest", req(3, ps::kLookAll, kMaxPid + 1)},
      {"look at no parts", req(3, 0, 1)},
      {"look at an unknown part", req(3, 16, 1)},
      {"open file 0", req(4, 0, 0)},
      {"open file 5", req(4, 5, 0)},
      {"open the environment", req(4, 1, 0)},
      {"open the control groups", req(4, 2, 0)},
      {"open another process's table", req(4, 3, 1)},
  };
  for (const auto& [what, r] : bad) {
    EXPECT_EQ(Exchange(reader.sock(), BytesOf(r)).kind, static_cast<std::uint32_t>(ReplyKind::kRefused)) << what;
  }
  const std::byte short_one[15] = {};
  const std::byte long_one[17] = {};
  EXPECT_EQ(Exchange(reader.sock(), short_one).kind, static_cast<std::uint32_t>(ReplyKind::kRefused));
  EXPECT_EQ(Exchange(reader.sock(), long_one).kind, static_cast<std::uint32_t>(ReplyKind::kRefused));
  // A zero-length datagram reads as 0 bytes, as the pair's end would: it is
  // a malformed request, and the reader goes on.
  EXPECT_EQ(Exchange(reader.sock(), {}).kind, static_cast<std::uint32_t>(ReplyKind::kRefused));
  EXPECT_EQ(Exchange(reader.sock(), {}).kind, static_cast<std::uint32_t>(ReplyKind::kRefused));
  // A request with a descriptor attached.
  Request good = req(2, 0, 0);
  ASSERT_FALSE(SendMessage(reader.sock(), BytesOf(good), STDIN_FILENO));
  ReplyHeader h;
  ASSERT_EQ(::recv(reader.sock(), &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
  EXPECT_EQ(h.kind, static_cast<std::uint32_t>(ReplyKind::kRefused));

  // It still serves: the status of its own namespace (the test's).
  struct stat own;
  ASSERT_EQ(::stat("/proc/self/ns/net", &own), 0);
  h = Exchange(reader.sock(), BytesOf(good));
  EXPECT_EQ(h.kind, static_cast<std::uint32_t>(ReplyKind::kEnd));
  EXPECT_EQ(h.errnum, 0);
  EXPECT_EQ(h.value, own.st_ino);
}

// The pair's end ends the reader, also right after a zero-length datagram.
TEST(ReaderTest, EndsWithThePair) {
  for (bool empty_first : {false, true}) {
    auto [mine, theirs] = Pair();
    if (empty_first) {
      ASSERT_EQ(::send(mine.get(), "", 0, 0), 0);
    }
    mine.reset();
    EXPECT_FALSE(Serve(theirs.get()));
  }
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> Pairs(const ps::ProcessLook& look) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  if (look.sockets.ok()) {
    for (const ps::SocketDescriptor& s : look.sockets->sockets) out.emplace_back(s.fd, s.inode);
  }
  return out;
}

TEST(ReaderTest, SaysWhenABoundWasHit) {
  Sleeper sleeper;  // its pair's two ends and /dev/null, after what it inherited
  ReaderProcess roomy;
  ReaderClient whole(roomy.TakeSock());
  ps::ProcessLook all = whole.Look(sleeper.pid(), ps::kLookSockets);
  ASSERT_TRUE(all.sockets.ok());
  EXPECT_FALSE(all.sockets->cut);
  ASSERT_GE(all.sockets->sockets.size(), 2u);
  // Its last descriptor is /dev/null: a bound of one descriptor fewer than
  // it has leaves that out, and says it cut.
  std::size_t descriptors = 0;
  ASSERT_FALSE(os::ForEachDirEntry(
      os::UniqueFd(::open(("/proc/" + std::to_string(sleeper.pid()) + "/fd").c_str(), O_RDONLY | O_DIRECTORY)).get(),
      "fd", [&](const char*, unsigned char) { ++descriptors; }));
  ReaderProcess reader(Limits{.max_processes = 1, .max_links = descriptors - 1});
  ReaderClient client(reader.TakeSock());
  ps::ProcessLook look = client.Look(sleeper.pid(), ps::kLookSockets);
  ASSERT_TRUE(look.sockets.ok()) << look.sockets.error().message();
  EXPECT_TRUE(look.sockets->cut);
  EXPECT_EQ(Pairs(look), Pairs(all));
  Result<ps::ProcessList> procs = client.ListProcesses();
  ASSERT_TRUE(procs.ok());
  EXPECT_TRUE(procs->cut);
  EXPECT_EQ(procs->processes.size(), 1u);
}

// What discovery gets through the reader is what it reads itself: the same
// answers, the same errors byte for byte, one round trip a look.
TEST(ReaderClientTest, AnswersAsTheLocalSource) {
  Sleeper sleeper;
  const ps::ns_pid pid = static_cast<ps::ns_pid>(sleeper.pid());
  ReaderProcess reader;
  auto client = std::make_shared<ReaderClient>(reader.TakeSock());
  ps::LocalProcSource local;

  ps::ProcessLook remote = client->Look(pid, ps::kLookAll), mine = local.Look(pid, ps::kLookAll);
  EXPECT_EQ(client->round_trips(), 1u);
  EXPECT_EQ(Pairs(remote), Pairs(mine));
  EXPECT_EQ(Pairs(remote).size(), 2u);
  // The status crosses whole: a mode lost on the way would fail the
  // namespace's check.
  ASSERT_TRUE(remote.ns.ok() && mine.ns.ok());
  EXPECT_EQ(*remote.ns, *mine.ns);
  // The sleeper shares the test's namespace: its tables are the reader's
  // own, and nothing that names a container is given.
  EXPECT_TRUE(remote.tables_are_own);
  for (const ps::ProcessLook* l : {&remote, &mine}) {
    EXPECT_FALSE(l->hostname.ok());
    EXPECT_FALSE(l->cgroup.ok());
    EXPECT_EQ(l->hostname.error().message(), remote.hostname.error().message());
  }

  Result<ps::ProcessList> procs = client->ListProcesses();
  ASSERT_TRUE(procs.ok());
  EXPECT_FALSE(procs->cut);
  bool found = false;
  for (const ps::ProcessEntry& e : procs->processes) found = found || (e.pid == pid && e.net_ns == *mine.ns);
  EXPECT_TRUE(found);
  for (ps::ProcFile which : {ps::ProcFile::kNetTcp, ps::ProcFile::kNetTcp6}) {
    Result<os::UniqueFd> fd = client->OpenProcFile(ps::kOwnProcess, which);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    char buf[16];
    EXPECT_GT(::read(fd->get(), buf, sizeof buf), 0) << ps::ProcFileName(which);
  }

  // Failures read the same.
  remote = client->Look(kNoSuchPid, ps::kLookAll);
  mine = local.Look(kNoSuchPid, ps::kLookAll);
  EXPECT_EQ(remote.sockets.error().message(), "open /proc/4194304/fd/: No such file or directory");
  for (auto part : {&ps::ProcessLook::sockets}) EXPECT_EQ((remote.*part).error().message(), (mine.*part).error().message());
  EXPECT_EQ(remote.ns.error().message(), "stat /proc/4194304/ns/net: No such file or directory");
  EXPECT_EQ(remote.ns.error().message(), mine.ns.error().message());
  EXPECT_EQ(remote.tcp.error().message(), mine.tcp.error().message());
  EXPECT_EQ(client->StatNetNamespace(kNoSuchPid).error().message(), "stat /proc/4194304/ns/net: No such file or directory");
  EXPECT_EQ(client->OpenProcFile(1, ps::ProcFile::kCgroup).error().message(),
            local.OpenProcFile(1, ps::ProcFile::kCgroup).error().message());

  // A pid no kernel hands out never reaches the reader (it would refuse
  // it): the client answers as the kernel would.
  const std::uint64_t asked = client->round_trips();
  for (std::uint64_t p : {kMaxPid + 1, std::uint64_t{UINT64_MAX}}) {
    EXPECT_EQ(client->Look(p, ps::kLookSockets).sockets.error().message(),
              local.Look(p, ps::kLookSockets).sockets.error().message());
    EXPECT_EQ(client->StatNetNamespace(p).error().message(), local.StatNetNamespace(p).error().message());
  }
  EXPECT_EQ(client->round_trips(), asked);

  // And so do the log lines discovery writes from them.
  ps::ProcView view;
  view.source = client;
  log::testing::LogCapture capture;
  EXPECT_TRUE(ps::getOpenFiles(view, kNoSuchPid).empty());
  EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] Error opening  /proc/4194304/fd/ : open /proc/4194304/fd/: No such "
                                           "file or directory"));
}

// A process started with secrets in its environment beside its HOSTNAME,
// and a secret file open beside its sockets, waiting until it is killed.
class SecretHolder {
 public:
  SecretHolder(const std::string& dir, bool own_namespace) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    secret_path_ = dir + "/TOPSECRET-merger-plans.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_namespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(3);
      int s[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) ::_exit(4);
      if (::open(secret_path_.c_str(), O_RDWR | O_CREAT, 0600) < 0) ::_exit(5);
      const char* argv[] = {"sleep", "1000", nullptr};
      const char* envp[] = {"SECRET=hunter2", "HOSTNAME=abcdef012345", "DB_PASSWORD=correct-horse", nullptr};
      ::execve("/bin/sleep", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(6);
    }
    // The exec (or the child's end) closes the pipe's other end.
    ::close(p[1]);
    char c;
    EXPECT_EQ(::read(p[0], &c, 1), 0);
    ::close(p[0]);
  }
  ~SecretHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool Execed() const {
    char buf[64] = {};
    const int fd = ::open(("/proc/" + std::to_string(pid_) + "/comm").c_str(), O_RDONLY);
    if (fd < 0) return false;
    [[maybe_unused]] ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return std::string_view(buf).starts_with("sleep");
  }

 private:
  pid_t pid_ = -1;
  std::string secret_path_;
};

// Every message of the reply to one request, as bytes, with the
// descriptors that came.
struct RawReply {
  std::string bytes;
  std::vector<os::UniqueFd> fds;
};
RawReply AskRaw(int sock, const Request& r) {
  EXPECT_EQ(::send(sock, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
  RawReply out;
  for (;;) {
    std::vector<std::byte> buf(kMaxMessageBytes);
    Result<os::ReceivedMessage> got = os::ReceiveMessage(sock, buf, kMaxPassedFds, "reader");
    EXPECT_TRUE(got.ok() && !got->cut && !got->too_many_fds && got->bytes >= sizeof(ReplyHeader));
    if (!got.ok() || got->bytes < sizeof(ReplyHeader)) return out;
    for (os::UniqueFd& fd : got->fds) out.fds.push_back(std::move(fd));
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), got->bytes);
    ReplyHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.kind != static_cast<std::uint32_t>(ReplyKind::kSockets)) return out;
  }
}

std::string LinkOf(int fd) {
  std::string target;
  EXPECT_FALSE(os::Readlink("/proc/self/fd/" + std::to_string(fd), &target));
  return target;
}

// Asked about a process, the reader hands over only what an answer needs:
// the HOSTNAME value of a process in another network namespace and nothing
// else of its environment, nothing of the environment of one in its own
// namespace, and of the descriptors only the sockets, as numbers.
TEST(ReaderTest, HandsOverOnlyWhatAnAnswerNeeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
  os::testing::TempDir dir;
  SecretHolder contained(dir.path(), /*own_namespace=*/true), host(dir.path(), /*own_namespace=*/false);
  ASSERT_TRUE(contained.Execed() && host.Execed());
  ReaderProcess reader;
  const std::vector<std::string> secrets = {"hunter2", "SECRET", "correct-horse", "DB_PASSWORD", "TOPSECRET", dir.path()};

  // In another namespace: the value, the tables and the control groups.
  RawReply raw = AskRaw(reader.sock(), Request{static_cast<std::uint32_t>(Op::kLook), ps::kLookAll,
                                               static_cast<std::uint64_t>(contained.pid())});
  for (const std::string& secret : secrets) EXPECT_EQ(raw.bytes.find(secret), std::string::npos) << secret;
  EXPECT_NE(raw.bytes.find("abcdef012345"), std::string::npos);
  std::vector<std::string> passed;
  for (const os::UniqueFd& fd : raw.fds) passed.push_back(LinkOf(fd.get()));
  const std::string proc = "/proc/" + std::to_string(contained.pid()) + "/";
  EXPECT_THAT(passed, ElementsAre(proc + "net/tcp", proc + "net/tcp6", proc + "cgroup"));

  ReaderClient client(reader.TakeSock());
  ps::ProcessLook look = client.Look(static_cast<ps::ns_pid>(contained.pid()), ps::kLookAll);
  ASSERT_TRUE(look.hostname.ok()) << look.hostname.error().message();
  ASSERT_TRUE(look.hostname->value);
  EXPECT_EQ(look.hostname->value->head, "abcdef012345");
  EXPECT_EQ(look.hostname->value->Core(), "abcdef012345");
  EXPECT_TRUE(look.cgroup.ok() && look.tcp.ok() && look.tcp6.ok());
  ASSERT_TRUE(look.sockets.ok());
  EXPECT_EQ(look.sockets->sockets.size(), 2u);  // the pair's two ends, and not the secret file

  // In the helper's own namespace: the environment and control groups are
  // refused, the tables are the reader's own.
  ReaderProcess reader2;
  raw = AskRaw(reader2.sock(), Request{static_cast<std::uint32_t>(Op::kLook), ps::kLookAll,
                                       static_cast<std::uint64_t>(host.pid())});
  for (const std::string& secret : secrets) EXPECT_EQ(raw.bytes.find(secret), std::string::npos) << secret;
  EXPECT_EQ(raw.bytes.find("abcdef012345"), std::string::npos);
  EXPECT_TRUE(raw.fds.empty());
  ASSERT_GE(raw.bytes.size(), sizeof(ReplyHeader) + sizeof(LookRecord));
  LookRecord r;
  std::memcpy(&r, raw.bytes.data() + raw.bytes.size() - sizeof r, sizeof r);
  EXPECT_EQ(r.not_given, ps::kLookTables | ps::kLookNaming);
  ReaderClient client2(reader2.TakeSock());
  look = client2.Look(static_cast<ps::ns_pid>(host.pid()), ps::kLookNaming);
  EXPECT_EQ(look.hostname.error().message(), "environment not given for a process of the helper's own network namespace");
  EXPECT_FALSE(look.cgroup.ok());
}

// Writes the reply messages, then lets the client ask: the pair keeps them
// until it reads.
struct FakeReply {
  std::vector<std::vector<std::byte>> messages;
  int pass_fd = -1;  // with the last message
  bool then_close = false;
};

std::vector<std::byte> Message(ReplyHeader h, std::span<const std::byte> tail = {}) {
  std::vector<std::byte> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void Put(int sock, std::span<const std::byte> bytes, int pass_fd) {
  ASSERT_FALSE(SendMessage(sock, bytes, pass_fd));
}

ReplyHeader Header(ReplyKind kind, std::uint32_t count = 0) {
  ReplyHeader h;
  h.kind = static_cast<std::uint32_t>(kind);
  h.count = count;
  return h;
}

// A status asked ahead is the answer of the StatNetNamespace of that pid
// that follows; any other request first lets it go, and gets its own answer.
TEST(ReaderClientTest, AStatusAskedAheadIsTakenInTurn) {
  const auto pid = static_cast<ps::ns_pid>(::getpid());
  Result<ps::NamespaceStat> local = ps::LocalProcSource().StatNetNamespace(pid);
  ASSERT_TRUE(local.ok());
  auto same = [&](const Result<ps::NamespaceStat>& st) {
    return st.ok() && st->inode == local->inode && st->mode == local->mode;
  };
  for (const bool other_first : {false, true}) {
    SCOPED_TRACE(other_first ? "another request first" : "the status first");
    ReaderProcess reader;
    ReaderClient client(reader.TakeSock());
    client.AskAheadStatNetNamespace(pid);
    if (other_first) {
      Result<ps::ProcessList> list = client.ListProcesses();
      ASSERT_TRUE(list.ok());
      const std::vector<ps::ProcessEntry>& procs = list->processes;
      EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [&](const ps::ProcessEntry& e) { return e.pid == pid; }));
    }
    EXPECT_TRUE(same(client.StatNetNamespace(pid)));
    EXPECT_TRUE(same(client.StatNetNamespace(pid)));  // asked again
    EXPECT_EQ(client.round_trips(), other_first ? 4u : 2u);
  }
}

// A look asked ahead is the answer of the Look of that pid and those parts
// that follows. Whatever else comes first (another request, or another look
// asked ahead: the next request's) lets it go whole and gets its own answer,
// and so does every request after: no answer, nor a part of one, is ever
// read as another's.
TEST(ReaderClientTest, ALookAskedAheadIsTakenInTurnOrLetGo) {
  Sleeper sleeper;
  const auto pid = static_cast<ps::ns_pid>(sleeper.pid());
  const auto me = static_cast<ps::ns_pid>(::getpid());
  constexpr std::uint32_t kAhead = ps::kLookNamespace | ps::kLookSockets;
  ps::LocalProcSource local;
  const ps::ProcessLook sleeper_look = local.Look(pid, kAhead);
  ASSERT_TRUE(sleeper_look.ns.ok());
  ASSERT_EQ(Pairs(sleeper_look).size(), 2u);
  auto is_sleepers = [&](const ps::ProcessLook& look) {
    return look.pid == pid && look.ns.ok() && *look.ns == *sleeper_look.ns &&
           Pairs(look) == Pairs(sleeper_look);
  };
  enum class Then { kSameLook, kOtherParts, kOtherPid, kAnsweredHere, kStatus, kListing, kFile, kAheadAgain, kAheadOther };
  struct Case {
    std::string what;
    Then then;
    std::uint64_t round_trips;  // up to the answer checked
  };
  const std::vector<Case> cases = {
      {"the same look", Then::kSameLook, 1},
      {"a look at other parts", Then::kOtherParts, 2},
      {"a look at another process", Then::kOtherPid, 2},
      {"a look the client answers itself, then the same look", Then::kAnsweredHere, 1},
      {"a status", Then::kStatus, 2},
      {"a listing of processes", Then::kListing, 2},
      {"a table of the helper's own", Then::kFile, 2},
      {"the same look asked ahead again", Then::kAheadAgain, 1},
      {"another look asked ahead", Then::kAheadOther, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderProcess reader;
    std::vector<Error> faults;
    ReaderClient client(reader.TakeSock(), [&](const Error& err) { faults.push_back(err); });
    client.AskAheadLook(pid, kAhead);
    switch (c.then) {
      case Then::kSameLook:
        EXPECT_TRUE(is_sleepers(client.Look(pid, kAhead)));
        break;
      case Then::kOtherParts: {
        ps::ProcessLook look = client.Look(pid, ps::kLookNamespace);
        ASSERT_TRUE(look.ns.ok());
        EXPECT_EQ(*look.ns, *sleeper_look.ns);
        EXPECT_EQ(look.sockets.error().message(), "not looked at");
        break;
      }
      case Then::kOtherPid:
      case Then::kAheadOther: {
        if (c.then == Then::kAheadOther) client.AskAheadLook(me, ps::kLookSockets);
        ps::ProcessLook look = client.Look(me, ps::kLookSockets);
        EXPECT_EQ(look.pid, me);
        EXPECT_EQ(Pairs(look), Pairs(local.Look(me, ps::kLookSockets)));
        EXPECT_NE(Pairs(look), Pairs(sleeper_look));
        break;
      }
      case Then::kAnsweredHere:
        EXPECT_FALSE(client.Look(kNoSuchPid + 1, kAhead).sockets.ok());
        EXPECT_TRUE(is_sleepers(client.Look(pid, kAhead)));
        break;
      case Then::kStatus: {
        Result<ps::NamespaceStat> st = client.StatNetNamespace(pid);
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(st->inode, *sleeper_look.ns);
        break;
      }
      case Then::kListing: {
        Result<ps::ProcessList> list = client.ListProcesses();
        ASSERT_TRUE(list.ok());
        const std::vector<ps::ProcessEntry>& procs = list->processes;
        EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [&](const ps::ProcessEntry& e) { return e.pid == pid; }));
        break;
      }
      case Then::kFile: {
        Result<os::UniqueFd> fd = client.OpenProcFile(ps::kOwnProcess, ps::ProcFile::kNetTcp);
        ASSERT_TRUE(fd.ok());
        char buf[16];
        EXPECT_GT(::read(fd->get(), buf, sizeof buf), 0);
        break;
      }
      case Then::kAheadAgain:
        client.AskAheadLook(pid, kAhead);
        EXPECT_TRUE(is_sleepers(client.Look(pid, kAhead)));
        break;
    }
    EXPECT_EQ(client.round_trips(), c.round_trips);
    // The next request gets its own answer: the two ends are still in step.
    EXPECT_TRUE(is_sleepers(client.Look(pid, kAhead)));
    EXPECT_EQ(client.round_trips(), c.round_trips + 1);
    EXPECT_TRUE(faults.empty()) << faults[0].message();
  }
}

TEST(ReaderClientTest, AFaultyReplyIsAFaultNeverAnEmptyAnswer) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  os::UniqueFd pipe_read(p[0]), pipe_write(p[1]);
  os::UniqueFd file_fd(::open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC));
  const std::byte three[3] = {};
  ProcessRecord pid0{0, 1};
  SocketRecord bad_fd{0x80000000u, 0, 1};
  LookRecord look_other_parts;
  look_other_parts.parts = ps::kLookNamespace;
  ReplyHeader cut_with_error = Header(ReplyKind::kEnd);
  cut_with_error.flags = kFlagCut;
  cut_with_error.errnum = ENOENT;
  // kLinks: a look at the sockets; kLinksAhead: the same, asked ahead first.
  enum class Ask { kLinks, kLinksAhead, kProcesses, kStat, kOpen };
  struct Case {
    std::string what;
    Ask ask;
    FakeReply reply;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"a short reply", Ask::kStat, {{{three, three + 3}}}, "reply of 3 bytes, shorter than its header"},
      {"an oversized reply", Ask::kLinks, {{std::vector<std::byte>(kMaxMessageBytes + 1)}}, "reply longer than 65536 bytes"},
      {"a reply of an unknown kind", Ask::kStat, {{Message(Header(static_cast<ReplyKind>(9)))}}, "reply of kind 9"},
      {"a socket of descriptor 2^31", Ask::kLinks, {{Message(Header(ReplyKind::kSockets, 1), BytesOf(bad_fd))}},
       "socket record for descriptor 2147483648"},
      {"more socket records than it holds", Ask::kLinks, {{Message(Header(ReplyKind::kSockets, 2))}},
       "0 bytes of socket records for 2 of them"},
      {"a look at other parts", Ask::kLinks, {{Message(Header(ReplyKind::kLooked), BytesOf(look_other_parts))}},
       "a look at parts 0x1, not 0x2"},
      {"a look's end cut short", Ask::kLinks, {{Message(Header(ReplyKind::kLooked))}}, "a look's end cut short"},
      {"a process of pid 0", Ask::kProcesses, {{Message(Header(ReplyKind::kProcesses, 1), BytesOf(pid0))}},
       "process record with pid 0"},
      {"processes in a status", Ask::kStat, {{Message(Header(ReplyKind::kProcesses, 0))}}, "a reply of kind 2 in a status"},
      {"a listing cut and failed", Ask::kProcesses, {{Message(cut_with_error)}}, "end with a status"},
      {"a refusal", Ask::kOpen, {{Message(Header(ReplyKind::kRefused))}}, "it refused a request for a file"},
      {"a file without its descriptor", Ask::kOpen, {{Message(Header(ReplyKind::kFile))}}, "file reply without its descriptor"},
      {"a descriptor with a status", Ask::kStat, {{Message(Header(ReplyKind::kEnd))}, pipe_read.get()},
       "a descriptor with a reply that passes none"},
      {"a descriptor of a pipe", Ask::kOpen, {{Message(Header(ReplyKind::kFile))}, pipe_read.get()},
       "a descriptor that is no file"},
      {"a look with a descriptor it does not name", Ask::kLinks,
       {{Message(Header(ReplyKind::kLooked), BytesOf(LookRecord{.parts = ps::kLookSockets}))}, file_fd.get()},
       "a look with 1 descriptors, not 0"},
      {"a reader that ended", Ask::kLinks, {{}, -1, true}, "it has ended"},
      {"a look asked ahead at other parts", Ask::kLinksAhead,
       {{Message(Header(ReplyKind::kLooked), BytesOf(look_other_parts))}}, "a look at parts 0x1, not 0x2"},
      {"an oversized reply to a look asked ahead", Ask::kLinksAhead,
       {{std::vector<std::byte>(kMaxMessageBytes + 1)}}, "reply longer than 65536 bytes"},
      {"a reader that ended with a look asked ahead", Ask::kLinksAhead, {{}, -1, true}, "it has ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [mine, theirs] = Pair();
    for (std::size_t i = 0; i < c.reply.messages.size(); ++i) {
      Put(theirs.get(), c.reply.messages[i], i + 1 == c.reply.messages.size() ? c.reply.pass_fd : -1);
    }
    if (c.reply.then_close) theirs.reset();
    std::vector<Error> faults;
    ReaderClient client(std::move(mine), [&](const Error& err) { faults.push_back(err); });
    Error err;
    switch (c.ask) {
      case Ask::kLinks: err = client.Look(1, ps::kLookSockets).sockets.error(); break;
      case Ask::kLinksAhead:
        client.AskAheadLook(1, ps::kLookSockets);
        err = client.Look(1, ps::kLookSockets).sockets.error();
        break;
      case Ask::kProcesses: err = client.ListProcesses().error(); break;
      case Ask::kStat: err = client.StatNetNamespace(1).error(); break;
      case Ask::kOpen: err = client.OpenProcFile(ps::kOwnProcess, ps::ProcFile::kNetTcp).error(); break;
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults[0].message(), HasSubstr(c.fault));
    EXPECT_EQ(err.message(), faults[0].message());
    // A faulty reader is not asked again.
    EXPECT_TRUE(client.StatNetNamespace(1).error());
    EXPECT_EQ(faults.size(), 1u);
    EXPECT_EQ(client.round_trips(), 1u);
  }
}

TEST(ReaderClientTest, HelloChecksVersionAndConfinement) {
  struct Case {
    Hello hello;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {Hello{}, ""},
      {Hello{kWireMagic, kWireVersion + 1, 0, 0}, "reader speaks version 3, not 2"},
      {Hello{0x12345678, kWireVersion, 0, 0}, "greeting with magic 0x12345678"},
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kSyscallFilter), EPERM},
       "system-call filter: Operation not permitted"},
      // Each step of the confinement, and the one before it, in its words.
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kParentGone), ESRCH},
       "the helper ended first: No such process"},
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kCapabilities), EPERM},
       "capability sets: Operation not permitted"},
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kNoNewPrivs), EINVAL},
       "no_new_privs: Invalid argument"},
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kNotDumpable), EINVAL},
       "not dumpable: Invalid argument"},
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kNoCoreFiles), EPERM},
       "no core files: Operation not permitted"},
      {Hello{kWireMagic, kWireVersion, kLastStep + 1, 0}, "greeting names step 7"},
  };
  for (const Case& c : cases) {
    auto [mine, theirs] = Pair();
    Put(theirs.get(), BytesOf(c.hello), -1);
    ReaderClient client(std::move(mine));
    EXPECT_EQ(client.AwaitHello().message(), c.error);
  }
  auto [mine, theirs] = Pair();
  theirs.reset();
  ReaderClient client(std::move(mine));
  EXPECT_EQ(client.AwaitHello().message(), "it ended before it said it serves");
}

// A step of its confinement that fails stops the reader before it serves,
// and its hello names the step, as every confined process names it. The
// kernel that fails the step is simulated in a child process, which starts
// the reader as the serving process does and says what its hello said.
TEST(ReaderTest, AConfinementStepThatFailsIsNamedInTheHello) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"ambient fails", "capability sets: Operation not permitted"},
      {"no_new_privs fails", "no_new_privs: Operation not permitted"},
  };
  if (SyscallFilterInBuild()) cases.emplace_back("filter fails", "system-call filter: Cannot allocate memory");
  for (const auto& [kernel, expected] : cases) {
    SCOPED_TRACE(kernel);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    os::UniqueFd read_end(out[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto say = [&](const std::string& text) {
        [[maybe_unused]] ssize_t n = ::write(out[1], text.data(), text.size());
        ::_exit(0);
      };
      if (!testing::SimulateKernel(testing::KernelWithout(kernel))) say("cannot simulate the kernel");
      const KernelLayers layers = KernelLayers::Probe();
      std::unique_ptr<FilterCompiler> compiler;
      if (WantsSyscallFilter(layers)) {
        Result<std::unique_ptr<FilterCompiler>> opened = FilterCompiler::Open(FilterShape::kTree);
        if (!opened.ok()) say(opened.error().message());
        compiler = std::move(*opened);
      }
      Result<Prepared> prepared = PrepareReader(layers, compiler.get());
      if (!prepared.ok()) say(prepared.error().message());
      compiler.reset();
      Result<Started> started = StartReader(std::move(*prepared));
      if (!started.ok()) say(started.error().message());
      ReaderClient client(std::move(started->channel), [](const Error&) {});
      const std::string said = client.AwaitHello().message();
      int status = 0;
      ::waitpid(started->pid, &status, 0);  // a reader that failed a step exits
      say(said);
    }
    ::close(out[1]);
    Result<std::string> said = os::testing::ReadToEndWithin(read_end.get(), std::chrono::seconds(60));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(said.ok()) << said.error().message();
    EXPECT_EQ(*said, expected);
  }
}

}  // namespace
}  // namespace quellor::reader
