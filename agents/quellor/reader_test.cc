/*
 * Runs the process reader's serving loop and its client against each other over socket pairs, then
 * each against hand-made input. A forked child serves real requests, so its listings, statuses,
 * opened files and error texts can be compared with what the local source reads directly from
 * /proc. Malformed requests go to a real reader as raw records; malformed replies are queued on a
 * pair before the client asks, so one thread plays both ends. Objects are declared in the order
 * sleeper, reader, client, because a reader ends only when the client's end closes and its
 * destructor waits for that.
 */
#include "agents/quellor/reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/quellor/reader_client.h"
#include "agents/quellor/reader_wire.h"
#include "agents/sys/ps/open_files.h"
#include "agents/sys/ps/proc_view.h"
#include "log/log_testing.h"

namespace quellor::reader {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pid no kernel hands out (pid_max is at most this), never the pid of a
// process.
constexpr std::uint64_t kNoSuchPid = kMaxPid;

// SOCK_SEQPACKET keeps message boundaries, so one send is one receive and the size checks in the
// tests mean something. SOCK_CLOEXEC acts only on exec: a forked child still inherits both ends
// and has to close the one that is not its own.
std::pair<os::UniqueFd, os::UniqueFd> Pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  return {os::UniqueFd(ends[0]), os::UniqueFd(ends[1])};
}

// A reader (unconfined) in a child process, for the length of a test.
class ReaderProcess {
 public:
  // The parent's copy of the reader's end closes when the constructor returns, which leaves the
  // child as its holder; if the child dies, the client then sees the end of the stream instead of
  // waiting forever.
  explicit ReaderProcess(const Limits& limits = {}) {
    auto [mine, theirs] = Pair();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Without this the child would keep a copy of the client's end, and its own socket would
      // never report that the peer has gone. It leaves through _exit so that the test program's
      // exit handlers do not run a second time in the child.
      mine.reset();
      ::_exit(Serve(theirs.get(), limits) ? 1 : 0);
    }
    sock_ = std::move(mine);
  }
  ~ReaderProcess() {
    // The socket must close before the wait, since its closing is what makes the child return from
    // Serve. If the socket was taken, this reset closes nothing and the wait lasts until the taker
    // is gone.
    sock_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);  // it ends with the pair
  }

  // Hands the client's end over for good: sock() is of no use afterwards, and the new owner has to
  // be destroyed before this object. Declaring the client after the reader gives that order.
  os::UniqueFd TakeSock() { return std::move(sock_); }
  int sock() const { return sock_.get(); }

 private:
  pid_t pid_ = -1;
  os::UniqueFd sock_;
};

// A process that waits, with a few descriptors of its own, until it is killed.
class Sleeper {
 public:
  // Returns only once the child has opened all its descriptors, so a test that lists them never
  // sees a half-made set. The byte on the pipe is the signal.
  Sleeper() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      int s[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, s);
      ::open("/dev/null", O_RDONLY);
      // Written after the opens above, so its arrival proves they are done. The child keeps this
      // write end open too, as one more descriptor in its listing.
      [[maybe_unused]] ssize_t n = ::write(p[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c;
    // The parent has closed its own write end by now, so a child that died early gives end of file
    // and a failed expectation here, not a hang.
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

// Sends raw bytes past the client's own checks and takes a single reply. It fits only requests
// that are answered by one bare header; an answer with records would fail the size check and leave
// later messages in the socket.
ReplyHeader Exchange(int sock, std::span<const std::byte> request) {
  EXPECT_EQ(::send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ReplyHeader h;
  // Sized for the largest message, because a datagram cut to a smaller buffer would report the
  // shortened length and could pass for a bare header.
  std::byte buf[kMaxMessageBytes];
  ssize_t n = ::recv(sock, buf, sizeof buf, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof h));
  std::memcpy(&h, buf, sizeof h);
  return h;
}

TEST(ReaderTest, RefusesRecordsThatAreNoRequestAndGoesOn) {
  ReaderProcess reader;
  auto req = [](std::uint32_t op, std::uint32_t file, std::uint64_t pid) { return Request{op, file, pid}; };
  const std::vector<std::pair<std::string, Request>> bad = {
      {"operation 0", req(0, 0, 1)},
      {"operation 5", req(5, 0, 1)},
      {"operation 2^32-1", req(UINT32_MAX, 0, 1)},
      {"listing with a pid", req(1, 0, 1)},
      {"listing with a file", req(1, 1, 0)},
      {"status of a pid past the highest", req(2, 0, kMaxPid + 1)},
      {"status of pid 2^64-1", req(2, 0, UINT64_MAX)},
      {"status with a file", req(2, 1, 1)},
      {"links of pid 0", req(3, 0, 0)},
      {"links with a file", req(3, 3, 1)},
      {"open file 0", req(4, 0, 1)},
      {"open file 5", req(4, 5, 1)},
      {"open the environment of pid 0", req(4, 1, 0)},
      {"open the control groups of pid 0", req(4, 2, 0)},
      {"open a table of a pid past the highest", req(4, 3, kMaxPid + 1)},
  };
  // All the requests go to the same reader, so each refusal after the first also shows that the
  // one before did not end it.
  for (const auto& [what, r] : bad) {
    EXPECT_EQ(Exchange(reader.sock(), BytesOf(r)).kind, static_cast<std::uint32_t>(ReplyKind::kRefused)) << what;
  }
  // One byte less and one byte more than the 16 of a Request: the size has to match exactly, and
  // neither a prefix nor a trailing byte is accepted.
  const std::byte short_one[15] = {};
  const std::byte long_one[17] = {};
  EXPECT_EQ(Exchange(reader.sock(), short_one).kind, static_cast<std::uint32_t>(ReplyKind::kRefused));
  EXPECT_EQ(Exchange(reader.sock(), long_one).kind, static_cast<std::uint32_t>(ReplyKind::kRefused));

  // It still serves: the status of its own namespace (the test's).
  struct stat own;
  // stat follows the link to the namespace itself, whose inode is its identity. The reader was
  // forked without changing namespace, so asking it for pid 0 must give this same number.
  ASSERT_EQ(::stat("/proc/self/ns/net", &own), 0);
  ReplyHeader h = Exchange(reader.sock(), BytesOf(req(2, 0, 0)));
  EXPECT_EQ(h.kind, static_cast<std::uint32_t>(ReplyKind::kEnd));
  EXPECT_EQ(h.errnum, 0);
  EXPECT_EQ(h.value, own.st_ino);
}

TEST(ReaderTest, SaysWhenABoundWasHit) {
  Sleeper sleeper;  // 0, 1, 2, its pair's two ends and /dev/null
  // Both bounds lie below what is there: the sleeper has at least five descriptors against 2, and
  // the test, the sleeper and the reader are already three processes against 1.
  ReaderProcess reader(Limits{.max_processes = 1, .max_links = 2});
  ReaderClient client(reader.TakeSock());
  std::vector<std::uint32_t> fds;
  bool cut = false;
  ASSERT_FALSE(client.ListDescriptorLinks(sleeper.pid(), [&](std::uint32_t fd, std::string_view) { fds.push_back(fd); },
                                          &cut));
  EXPECT_TRUE(cut);
  // The entries up to the bound are still delivered; a cut listing is a success with the flag set,
  // not an error.
  EXPECT_EQ(fds.size(), 2u);
  std::vector<ps::ProcessEntry> procs;
  ASSERT_FALSE(client.ListProcesses(&procs, &cut));
  EXPECT_TRUE(cut);
  EXPECT_EQ(procs.size(), 1u);

  // Within its bounds nothing is cut.
  ReaderProcess roomy;
  // The second reader was forked while the first client was open and so holds a copy of that
  // client's end. Destruction in reverse order ends the second reader first, and only then can the
  // first one see its peer close.
  ReaderClient whole(roomy.TakeSock());
  fds.clear();
  ASSERT_FALSE(whole.ListDescriptorLinks(sleeper.pid(), [&](std::uint32_t fd, std::string_view) { fds.push_back(fd); },
                                         &cut));
  EXPECT_FALSE(cut);
  std::size_t local = 0;
  ASSERT_FALSE(ps::LocalProcSource().ListDescriptorLinks(sleeper.pid(), [&](std::uint32_t, std::string_view) { ++local; },
                                                         &cut));
  // Compared with a direct listing rather than a fixed number, as the child also inherits whatever
  // descriptors the test program had open.
  EXPECT_EQ(fds.size(), local);
  EXPECT_GE(local, 5u);
}

// What discovery gets through the reader is what it reads itself: the same
// answers, the same errors byte for byte, in a handful of round trips.
TEST(ReaderClientTest, AnswersAsTheLocalSource) {
  Sleeper sleeper;
  const ps::ns_pid pid = static_cast<ps::ns_pid>(sleeper.pid());
  ReaderProcess reader;
  auto client = std::make_shared<ReaderClient>(reader.TakeSock());
  ps::LocalProcSource local;

  using Links = std::vector<std::pair<std::uint32_t, std::string>>;
  auto links = [&](ps::ProcSource& source, ps::ns_pid p, Links* out) {
    // Starts as true so that the check below fails if a source leaves it untouched. The lambda
    // also serves the failing lookups, so a source has to clear it even when it returns an error.
    bool cut = true;
    Error err = source.ListDescriptorLinks(p, [&](std::uint32_t fd, std::string_view t) { out->emplace_back(fd, t); },
                                           &cut);
    EXPECT_FALSE(cut);
    return err;
  };
  Links remote_links, local_links;
  ASSERT_FALSE(links(*client, pid, &remote_links));
  ASSERT_FALSE(links(local, pid, &local_links));
  EXPECT_EQ(remote_links, local_links);
  EXPECT_GE(remote_links.size(), 5u);
  // The whole listing, however many links it has, costs one request.
  EXPECT_EQ(client->round_trips(), 1u);

  Result<ps::NamespaceStat> rs = client->StatNetNamespace(pid), ls = local.StatNetNamespace(pid);
  ASSERT_TRUE(rs.ok() && ls.ok());
  EXPECT_EQ(std::make_pair(rs->inode, rs->mode), std::make_pair(ls->inode, ls->mode));

  std::vector<ps::ProcessEntry> procs;
  bool cut = true;
  ASSERT_FALSE(client->ListProcesses(&procs, &cut));
  EXPECT_FALSE(cut);
  bool found = false;
  // The namespace in the listing is checked against the inode from the local stat, so a right pid
  // with a wrong namespace does not count as found.
  for (const ps::ProcessEntry& e : procs) found = found || (e.pid == pid && e.net_ns == ls->inode);
  EXPECT_TRUE(found);

  for (ps::ProcFile which : {ps::ProcFile::kEnviron, ps::ProcFile::kCgroup, ps::ProcFile::kNetTcp}) {
    Result<os::UniqueFd> fd = client->OpenProcFile(pid, which);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    char buf[16];
    // Reading at least one byte shows that the descriptor passed across is open for reading here,
    // in a process that did not open it.
    EXPECT_GT(::read(fd->get(), buf, sizeof buf), 0) << ps::ProcFileName(which);
  }
  ASSERT_TRUE(client->OpenProcFile(ps::kOwnProcess, ps::ProcFile::kNetTcp6).ok());

  // Failures read the same.
  Links none;
  EXPECT_EQ(links(*client, kNoSuchPid, &none).message(), links(local, kNoSuchPid, &none).message());
  // The text is spelled out for both sources as well as compared, so that both changing in the
  // same way would still be noticed.
  EXPECT_EQ(client->StatNetNamespace(kNoSuchPid).error().message(), "stat /proc/4194304/ns/net: No such file or directory");
  EXPECT_EQ(local.StatNetNamespace(kNoSuchPid).error().message(), "stat /proc/4194304/ns/net: No such file or directory");
  for (ps::ProcFile which : {ps::ProcFile::kEnviron, ps::ProcFile::kNetTcp6}) {
    Error remote = client->OpenProcFile(kNoSuchPid, which).error(), mine = local.OpenProcFile(kNoSuchPid, which).error();
    EXPECT_EQ(remote.message(), mine.message());
    EXPECT_EQ(remote.code(), mine.code());
  }

  // A pid no kernel hands out never reaches the reader (it would refuse
  // it): the client answers as the kernel would.
  const std::uint64_t asked = client->round_trips();
  // The first pid just past the limit, 4194305, and the largest the type holds.
  for (std::uint64_t p : {kMaxPid + 1, std::uint64_t{UINT64_MAX}}) {
    EXPECT_EQ(links(*client, p, &none).message(), links(local, p, &none).message());
    EXPECT_EQ(client->StatNetNamespace(p).error().message(), local.StatNetNamespace(p).error().message());
    EXPECT_EQ(client->OpenProcFile(p, ps::ProcFile::kCgroup).error().message(),
              local.OpenProcFile(p, ps::ProcFile::kCgroup).error().message());
  }
  // An unchanged count is the proof that the client answered these six calls by itself.
  EXPECT_EQ(client->round_trips(), asked);

  // And so do the log lines discovery writes from them.
  ps::ProcView view;
  view.source = client;
  log::testing::LogCapture capture;
  // The lookup fails softly: an empty result and exactly one warning, with the client's error text
  // inside it.
  EXPECT_TRUE(ps::getOpenFiles(view, kNoSuchPid).empty());
  EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] Error opening  /proc/4194304/fd/ : open /proc/4194304/fd/: No such "
                                           "file or directory"));
}

// Writes the reply messages, then lets the client ask: the pair keeps them
// until it reads.
struct FakeReply {
  std::vector<std::vector<std::byte>> messages;
  int pass_fd = -1;  // with the last message
  bool then_close = false;
};

// Lays the header and the tail end to end without checking that the count fits the tail, which is
// what lets the cases below build replies that contradict themselves.
std::vector<std::byte> Message(ReplyHeader h, std::span<const std::byte> tail = {}) {
  std::vector<std::byte> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A failed ASSERT returns from this helper only; the test that called it goes on.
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
    // Sends the request without waiting, so its answer stays ahead of any later one in the socket.
    // The client has to take or drop it before it can read another answer.
    client.AskAheadStatNetNamespace(pid);
    if (other_first) {
      std::vector<ps::ProcessEntry> procs;
      bool cut = true;
      ASSERT_FALSE(client.ListProcesses(&procs, &cut));
      EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [&](const ps::ProcessEntry& e) { return e.pid == pid; }));
    }
    EXPECT_TRUE(same(client.StatNetNamespace(pid)));
    EXPECT_TRUE(same(client.StatNetNamespace(pid)));  // asked again
    // The early request counts as a round trip. Status first: it and the repeat make 2. Another
    // request first: the dropped status, the listing and two fresh statuses make 4.
    EXPECT_EQ(client.round_trips(), other_first ? 4u : 2u);
  }
}

TEST(ReaderClientTest, AFaultyReplyIsAFaultNeverAnEmptyAnswer) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The cases below hold the bare descriptor number, so these owners must outlive the loop.
  os::UniqueFd pipe_read(p[0]), pipe_write(p[1]);
  const std::byte three[3] = {};
  ProcessRecord pid0{0, 1};
  // Claims 100 bytes of link text with none behind it.
  LinkRecord long_link{3, 100};
  // An end that says both that the listing was cut and that it failed, which cannot both hold.
  ReplyHeader cut_with_error = Header(ReplyKind::kEnd);
  cut_with_error.flags = kFlagCut;
  cut_with_error.errnum = ENOENT;
  enum class Ask { kLinks, kProcesses, kStat, kOpen };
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
      {"a link longer than its message", Ask::kLinks, {{Message(Header(ReplyKind::kLinks, 1), BytesOf(long_link))}},
       "link record of 100 bytes"},
      {"more link records than it holds", Ask::kLinks, {{Message(Header(ReplyKind::kLinks, 2))}}, "link record 0 cut short"},
      {"a process of pid 0", Ask::kProcesses, {{Message(Header(ReplyKind::kProcesses, 1), BytesOf(pid0))}},
       "process record with pid 0"},
      {"processes in a status", Ask::kStat, {{Message(Header(ReplyKind::kProcesses, 0))}}, "a reply of kind 2 in a status"},
      {"a listing cut and failed", Ask::kLinks, {{Message(cut_with_error)}}, "end with a status"},
      {"a refusal", Ask::kOpen, {{Message(Header(ReplyKind::kRefused))}}, "it refused a request for a file"},
      {"a file without its descriptor", Ask::kOpen, {{Message(Header(ReplyKind::kFile))}}, "file reply without its descriptor"},
      {"a descriptor with a status", Ask::kStat, {{Message(Header(ReplyKind::kEnd))}, pipe_read.get()},
       "a descriptor with a reply that passes none"},
      {"a descriptor of a pipe", Ask::kOpen, {{Message(Header(ReplyKind::kFile))}, pipe_read.get()},
       "a descriptor that is no file"},
      {"a reader that ended", Ask::kLinks, {{}, -1, true}, "it has ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [mine, theirs] = Pair();
    for (std::size_t i = 0; i < c.reply.messages.size(); ++i) {
      // The descriptor goes with the last message only; the others pass -1, meaning none.
      Put(theirs.get(), c.reply.messages[i], i + 1 == c.reply.messages.size() ? c.reply.pass_fd : -1);
    }
    // Closed before the client asks, with nothing queued, so the client meets a peer that has
    // already gone. In the other cases the end stays open and the fault can come only from the
    // reply.
    if (c.reply.then_close) theirs.reset();
    std::vector<Error> faults;
    ReaderClient client(std::move(mine), [&](const Error& err) { faults.push_back(err); });
    bool cut = false;
    Error err;
    // Pid 1 is within the valid range, so the client really asks and reads the queued reply
    // instead of answering by itself.
    switch (c.ask) {
      case Ask::kLinks: err = client.ListDescriptorLinks(1, [](std::uint32_t, std::string_view) {}, &cut); break;
      case Ask::kProcesses: {
        std::vector<ps::ProcessEntry> procs;
        err = client.ListProcesses(&procs, &cut);
        break;
      }
      case Ask::kStat: err = client.StatNetNamespace(1).error(); break;
      case Ask::kOpen: err = client.OpenProcFile(1, ps::ProcFile::kEnviron).error(); break;
    }
    // Has to be fatal, as the lines below index the first fault.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults[0].message(), HasSubstr(c.fault));
    // The caller gets the same error as the fault handler, so a broken reply cannot pass for an
    // empty listing or a missing process.
    EXPECT_EQ(err.message(), faults[0].message());
    // A faulty reader is not asked again.
    EXPECT_TRUE(client.StatNetNamespace(1).error());
    // The second call fails without a new report and without a new round trip: the first fault
    // settles the client's state for good.
    EXPECT_EQ(faults.size(), 1u);
    EXPECT_EQ(client.round_trips(), 1u);
  }
}

TEST(ReaderClientTest, HelloChecksVersionAndConfinement) {
  struct Case {
    Hello hello;
    std::string error;  // empty: taken
  };
  // A greeting is taken only if magic, version and step all hold. A known failed step is reported
  // with its errno as text, while a step past the last known one is rejected by its number.
  const std::vector<Case> cases = {
      {Hello{}, ""},
      {Hello{kWireMagic, kWireVersion + 1, 0, 0}, "reader speaks version 2, not 1"},
      {Hello{0x12345678, kWireVersion, 0, 0}, "greeting with magic 0x12345678"},
      {Hello{kWireMagic, kWireVersion, static_cast<std::uint32_t>(Step::kSyscallFilter), EPERM},
       "system-call filter: Operation not permitted"},
      {Hello{kWireMagic, kWireVersion, kLastStep + 1, 0}, "greeting names step 7"},
  };
  for (const Case& c : cases) {
    auto [mine, theirs] = Pair();
    Put(theirs.get(), BytesOf(c.hello), -1);
    ReaderClient client(std::move(mine));
    EXPECT_EQ(client.AwaitHello().message(), c.error);
  }
  // A reader that closes without a greeting must give an error of its own, neither a wait without
  // end nor a success.
  auto [mine, theirs] = Pair();
  theirs.reset();
  ReaderClient client(std::move(mine));
  EXPECT_EQ(client.AwaitHello().message(), "it ended before it said it serves");
}

}  // namespace
}  // namespace quellor::reader
