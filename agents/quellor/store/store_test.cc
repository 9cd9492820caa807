/*
 * Drives the store child end to end: the tests fork real children through NewStoreChildClient with
 * a make_client of their own, mostly an FnClient that runs a lambda in the child, and check what
 * comes back over the channel. Such a lambda sees a copy of the test's memory as it was at the
 * fork, so its captures are readable there, but what it changes is lost unless it travels back as
 * a page, an error or a log record. The fixture demands that no child exists before and after a
 * test, which makes reaping part of what is checked. Later tests break the protocol on purpose,
 * let the time limit run out, and try system calls under the production filter.
 */
#include "agents/quellor/store/store.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "agents/quellor/sandbox/capabilities.h"
#include "agents/quellor/sandbox/sandbox.h"
#include "agents/quellor/sandbox/sandbox_testing.h"
#include "agents/quellor/store/wire.h"
#include "core/emulation_testing.h"
#include "core/os/os.h"
#include "core/os/temp_dir_testing.h"
#include "log/log_testing.h"

namespace quellor {
namespace {

using config::GetParametersByPathRequest;
using config::Parameter;
using config::ParametersPage;
using ::testing::ElementsAre;
using ::testing::EndsWith;

using CallFn = std::function<Error(const GetParametersByPathRequest&, std::optional<ParametersPage>*)>;

// A client whose calls run fn, in the child.
class FnClient : public config::ParameterStoreClient {
 public:
  explicit FnClient(CallFn fn) : fn_(std::move(fn)) {}
  // StoreChildMain calls this once per request. An error goes back as a kError frame, a filled
  // page as kPage, and success with the page left unset as kNoPage.
  Error GetParametersByPath(const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) override {
    return fn_(request, page);
  }

 private:
  CallFn fn_;
};

// Leaves isolate and confine unset, so StoreChildMain skips both and fn runs unconfined unless the
// test sets them.
StoreChildOptions Calls(CallFn fn) {
  StoreChildOptions options;
  // fn is captured by copy because the closure outlives this function's parameter; a reference
  // would dangle by the time the child calls make_client.
  options.make_client = [fn](std::unique_ptr<config::ParameterStoreClient>* client) {
    *client = std::make_unique<FnClient>(fn);
    return Error();
  };
  // Shorter than the 60-second sleeps in the failure cases, so a child that is not killed for a
  // malformed frame shows up as "not read within 20 seconds" and not as a test that hangs.
  options.time_limit = std::chrono::seconds(20);
  return options;
}

// True when this process has no child left, running or unreaped.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// waitpid with WNOHANG gives 0 while a child still runs and a pid for an unreaped one, so only a
// failure with ECHILD means that none is left. The probe itself reaps an exited child that it
// finds.
class StoreChildTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a child left over from elsewhere is
  // not blamed on this test.
  void SetUp() override { ASSERT_TRUE(NoChildLeft()); }
  // The locals of the test body, clients included, are destroyed before this runs, so a client's
  // destructor must have reaped its child by now.
  void TearDown() override { EXPECT_TRUE(NoChildLeft()); }
};

TEST_F(StoreChildTest, ReadsPagesInAnotherProcess) {
  // Taken before the fork, so that the lambda can compare: in the child getpid differs from this
  // value and getppid equals it.
  const pid_t helper = ::getpid();
  std::unique_ptr<config::ParameterStoreClient> client;
  ASSERT_FALSE(NewStoreChildClient(
      Calls([helper](const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) {
        if (request.Path == "/none/") return Error();  // no page at all
        if (request.Path == "/deny/") return Error(ErrorCode::kIo, "AccessDeniedException: no", 13);
        page->emplace();
        // The first request carries no token and gets three entries and the token "t1"; the second
        // carries it and gets the last page. One read therefore makes two round trips to the same
        // child.
        if (!request.NextToken) {
          (*page)->Parameters = {Parameter{"/p/help", "true"}, std::nullopt, Parameter{"/p/novalue", std::nullopt}};
          (*page)->NextToken = "t1";
        } else {
          const bool elsewhere = ::getpid() != helper && ::getppid() == helper;
          (*page)->Parameters = {Parameter{"/p/in-a-child", elsewhere ? "yes" : "no"}};
        }
        return Error();
      }),
      &client));

  config::OptionMap options;
  ASSERT_FALSE(config::readParameterStore(client.get(), "/p", &options));
  // The keys have lost their "/p/" prefix, the missing entry leaves no trace, and the parameter
  // without a value reads as an empty string.
  EXPECT_EQ(options, (config::OptionMap{{"help", "true"}, {"novalue", ""}, {"in-a-child", "yes"}}));

  // The first path reads normally; the second gets a kNoPage answer, which the client passes on as
  // success without a page and the reader reports as an unexpected end.
  EXPECT_EQ(config::readParameterStore(client.get(), "/p,/none", &options).message(), "unexpected EOF");
  Error denied = config::readParameterStore(client.get(), "/deny", &options);
  // The expected error is built without an errnum, so the number that crossed the channel is
  // checked separately.
  EXPECT_EQ(denied, Error(ErrorCode::kIo, "AccessDeniedException: no"));
  EXPECT_EQ(denied.errnum(), 13);
  // The child serves on after an error of the service.
  ASSERT_FALSE(config::readParameterStore(client.get(), "/p", &options));
  client.reset();  // ends and reaps the child
}

TEST_F(StoreChildTest, CreationErrorsComeBackUnchanged) {
  StoreChildOptions options;
  std::unique_ptr<config::ParameterStoreClient> client;

  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) {
    return Error(ErrorCode::kIo, "open /home/x/.aws/config: Permission denied", 13);
  };
  // The child sends the error as a kError frame where kReady would be and exits. AwaitReady
  // returns it, and the factory's unfinished client object is destroyed, which reaps the child.
  Error err = NewStoreChildClient(options, &client);
  EXPECT_EQ(err, Error(ErrorCode::kIo, "open /home/x/.aws/config: Permission denied"));
  EXPECT_EQ(err.errnum(), 13);
  EXPECT_FALSE(client);

  // Reports success but makes no client; StoreChildMain turns that into an error of its own before
  // it would say that it is ready.
  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) { return Error(); };
  EXPECT_EQ(NewStoreChildClient(options, &client).message(), "failed to create ssm client");

  // isolate runs first; when it fails, no client is made.
  options.isolate = [] { return Error("could not drop capabilities"); };
  // Returns a message of its own, so that the check below can tell a make_client that was skipped
  // from one that ran.
  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) { return Error("made anyway"); };
  EXPECT_EQ(NewStoreChildClient(options, &client).message(), "could not drop capabilities");
}

TEST_F(StoreChildTest, ChildHoldsOnlyItsChannelAndTheNullDevice) {
  // Something the helper holds that the child must not: the peer's pipes are
  // like it.
  int fds[2];
  // The child inherits both ends through fork and executes no program, so close-on-exec would not
  // help; KeepOnlyChannel has to close them or put the channel in their place.
  ASSERT_EQ(::pipe(fds), 0);
  os::UniqueFd read_end(fds[0]), write_end(fds[1]);

  std::unique_ptr<config::ParameterStoreClient> client;
  ASSERT_FALSE(NewStoreChildClient(
      Calls([](const GetParametersByPathRequest&, std::optional<ParametersPage>* page) {
        std::vector<std::string> names;
        if (Error err = os::ListDir("/proc/self/fd", &names)) return err;
        page->emplace();
        // A socket's link reads like "socket:[12345]" with a number that changes from run to run,
        // so the target is cut at the bracket. "/dev/null" has none: find gives npos and substr
        // keeps the whole string.
        for (const std::string& name : names) {
          std::string target;
          if (os::Readlink("/proc/self/fd/" + name, &target)) continue;  // the listing's own, closed by now
          (*page)->Parameters.push_back(Parameter{"/fd/" + name, target.substr(0, target.find('['))});
        }
        return Error();
      }),
      &client));
  config::OptionMap options;
  ASSERT_FALSE(config::readParameterStore(client.get(), "/fd", &options));
  EXPECT_EQ(options, (config::OptionMap{
                         {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}, {"3", "socket:"}}));
}

TEST_F(StoreChildTest, ChildLogRecordsAreWrittenByTheHelper) {
  log::testing::LogCapture capture;
  std::unique_ptr<config::ParameterStoreClient> client;
  StoreChildOptions options = Calls([](const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) {
    // Reaches the helper as a kLogRecord frame ahead of the page; Await writes it to the log and
    // goes on waiting for the answer.
    log::Warnf("asked for {}", request.Path);
    log::Debugf("not written at INFO");
    page->emplace();
    return Error();
  });
  // A copy, because options.make_client is replaced next; a wrapper that called it through options
  // would call itself.
  auto make = options.make_client;
  options.make_client = [make](std::unique_ptr<config::ParameterStoreClient>* c) {
    // Logged before the child says that it is ready, so this record arrives while AwaitReady is
    // waiting and shows that log records are taken at that stage too.
    log::Writeln(log::LogLevel::kInfo, "making", "the client");
    return make(c);
  };
  ASSERT_FALSE(NewStoreChildClient(options, &client));
  config::OptionMap map;
  ASSERT_FALSE(config::readParameterStore(client.get(), "/p", &map));

  // Written by this process: its pid, not the child's.
  const std::string pid = "pid[" + std::to_string(::getpid()) + "] ";
  EXPECT_THAT(capture.RawLines(), ElementsAre(EndsWith("[INFO] " + pid + "making the client"),
                                              EndsWith("[WARN] " + pid + "asked for /p/")));
}

// Writes a frame on the child's channel as if the child's own code had.
void SendRaw(std::string_view bytes) { (void)!::write(kStoreChildChannelFd, bytes.data(), bytes.size()); }

TEST_F(StoreChildTest, ChildFailuresEndItAndSayWhat) {
  struct FailureCase {
    std::string name;
    CallFn call;
    std::string error;
  };
  const std::vector<FailureCase> cases = {
      {"crash",
       [](auto&, auto*) {
         // The channel closes when the child dies, so the helper reads end of input. Reap sends
         // SIGKILL before it waits, but a child that has already ended keeps its status, and the
         // message still says signal 6.
         std::abort();
         // Never reached. It gives the lambda the return type Error; without it the lambda would
         // return void and not convert to CallFn. The other cases end the same way for that
         // reason.
         return Error();
       },
       "parameter store: the client process ended without an answer (killed by signal 6)"},
      {"exit",
       [](auto&, auto*) {
         ::_exit(7);
         return Error();
       },
       "parameter store: the client process ended without an answer (exit status 7)"},
      {"cut short",
       [](auto&, auto*) {
         // Sends only the first 8 bytes of the frame and then exits, so ReadExact meets the end of
         // input with bytes still missing. That counts as the child having ended, not as a
         // malformed answer.
         SendRaw(store_child::Frame(store_child::FrameKind::kPage, "abcdef").substr(0, 8));
         ::_exit(0);
         return Error();
       },
       "parameter store: the client process ended without an answer (exit status 0)"},
      {"garbage, then waits",
       [](auto&, auto*) {
         // The child stays alive and silent after this, so the error must come from the check of
         // the header and the child's end from Fail killing it.
         SendRaw("GET / HTTP/1.1\r\n");
         std::this_thread::sleep_for(std::chrono::seconds(60));
         return Error();
       },
       "parameter store: malformed answer from the client process"},
      {"an answer of the wrong kind",
       [](auto&, auto*) {
         // A well-formed frame, but kReady is only accepted by AwaitReady; as the answer to a
         // request it falls to the default case and fails the client.
         SendRaw(store_child::Frame(store_child::FrameKind::kReady, ""));
         std::this_thread::sleep_for(std::chrono::seconds(60));
         return Error();
       },
       "parameter store: malformed answer from the client process"},
      {"endless log records",
       [](auto&, auto*) {
         // Await counts log records over the client's whole life and takes 100; the 101st fails
         // the client, so the page that would follow is never looked at.
         for (int i = 0; i < 1000; ++i) log::Warnf("noise {}", i);
         return Error();
       },
       "parameter store: malformed answer from the client process"},
      {"a page larger than a whole read may be",
       [](auto&, std::optional<ParametersPage>* page) {
         // One entry more than the default limits allow for a whole read. The entries are left
         // empty, since their number alone is enough for DecodePage to refuse the page.
         page->emplace();
         (*page)->Parameters.resize(10001);
         return Error();
       },
       "parameter store: more than 10000 parameters (reading /p/)"},
  };
  log::testing::LogCapture capture;  // the noise goes here
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreChildOptions options = Calls(c.call);
    std::unique_ptr<config::ParameterStoreClient> client;
    // Creation succeeds in every case, because the lambda first runs when a page is asked for.
    ASSERT_FALSE(NewStoreChildClient(options, &client));
    config::OptionMap map;
    EXPECT_EQ(config::readParameterStore(client.get(), "/p", &map).message(), c.error);
    // The client object still exists here, so the child was reaped by the failing call and not by
    // the destructor.
    EXPECT_TRUE(NoChildLeft()) << "the child is reaped at once";
    // Later calls give the same error; nothing is sent to the gone child.
    std::optional<ParametersPage> page;
    EXPECT_EQ(client->GetParametersByPath({"/q/", true, std::nullopt}, &page).message(), c.error);
  }
}

// A child that stops answering is killed when the time limit runs out. The
// limit counts from the child's start, so on a slow enough machine fork and
// start-up use it all and creation fails with the same error; the limit is
// then doubled until the read is what runs into it.
TEST_F(StoreChildTest, AChildThatStopsAnsweringIsKilledAtTheLimit) {
  // Tries 300 ms, 600 ms and so on up to 38400 ms; the next step, 76800 ms, trips the assertion
  // below.
  for (std::chrono::milliseconds limit(300);; limit *= 2) {
    SCOPED_TRACE(limit.count());
    ASSERT_LT(limit, std::chrono::minutes(1)) << "the child never started within the limit";
    // Doubling 300 never gives a multiple of 1000, so the client words the limit in milliseconds
    // at every step and not in seconds.
    const std::string error = "parameter store: not read within " + std::to_string(limit.count()) + " ms";
    StoreChildOptions options = Calls([](auto&, auto*) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      return Error();
    });
    options.time_limit = limit;
    std::unique_ptr<config::ParameterStoreClient> client;
    if (Error made = NewStoreChildClient(options, &client)) {
      // Only running out of time is a reason to try again with a longer limit; any other creation
      // error ends the test.
      ASSERT_EQ(made.message(), error);
      ASSERT_TRUE(NoChildLeft());
      continue;
    }
    config::OptionMap map;
    EXPECT_EQ(config::readParameterStore(client.get(), "/p", &map).message(), error);
    EXPECT_TRUE(NoChildLeft()) << "the child is reaped at once";
    std::optional<ParametersPage> page;
    EXPECT_EQ(client->GetParametersByPath({"/q/", true, std::nullopt}, &page).message(), error);
    break;
  }
}

TEST_F(StoreChildTest, ACallAfterTheChildHasGoneFailsWithoutSigpipe) {
  std::unique_ptr<config::ParameterStoreClient> client;
  ASSERT_FALSE(NewStoreChildClient(Calls([](auto&, auto*) {
                                     // Answers "no page", then is gone.
                                     SendRaw(store_child::Frame(store_child::FrameKind::kNoPage, ""));
                                     ::_exit(0);
                                     return Error();
                                   }),
                                   &client));
  std::optional<ParametersPage> page;
  ASSERT_FALSE(client->GetParametersByPath({"/p/", true, std::nullopt}, &page));
  EXPECT_FALSE(page);
  // Until the child has exited (it is left for the client to reap): its
  // end of the channel is closed.
  siginfo_t info{};
  // WNOWAIT leaves the exited child unreaped, so the client can still collect its exit status for
  // the message. Waiting first also makes sure that the next request is sent to a closed channel
  // and does not race with the exit.
  ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
  // Were the send to raise SIGPIPE, its default action would end the whole test program here.
  // Instead SendFrame reports failure, and the client reaps the child and describes its status.
  EXPECT_EQ(client->GetParametersByPath({"/p/", true, std::nullopt}, &page).message(),
            "parameter store: the client process ended without an answer (exit status 0)");
}

// The store process's own filter, as production enters it. Sanitizer builds
// leave the filter out of the helper; the test installs it all the same, so
// the same rules are checked there too.
Error ConfineStoreChild() {
  if (SyscallFilterInBuild()) return EnterStoreChildSandbox().error();
  // Without CAP_SYS_ADMIN the kernel takes a filter only under no_new_privs, so privileges are
  // restricted before the filter is installed.
  if (Error err = RestrictPrivileges(KernelLayers::Probe(), kStoreChildCapabilities)) return err;
  // Chooses the policy by the same AT_BASE test, and the filter by the same shape, as
  // EnterStoreChildSandbox; the two must stay in step for this build to check the production
  // rules.
  return testing::InstallSyscallFilter(StoreChildPolicy(::getauxval(AT_BASE) != 0), FilterShape::kTree);
}

// One call the store process makes, or must never make.
struct ChildCall {
  const char* what;
  std::function<long()> call;  // its result; errno tells why it failed
  int expected_errno;          // 0: it must succeed (result >= 0)
};

// Passes the result through, closing the descriptor if there is one. On failure it makes no call,
// so errno still says why.
long Closed(long fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd;
}

void* NoOp(void*) { return nullptr; }

// A raw system call, whatever the C library would make for it.
template <typename... Args>
long Sys(long nr, Args... args) {
  // syscall turns a kernel error into -1 and errno, so the result is judged like that of a C
  // library function.
  return ::syscall(nr, args...);
}

// What a compromised client could try: none of it gets through the store
// process's filter (EPERM), while what the client needs does. The calls run
// in the store process under its real filter, made by its client; without
// the filter (the child of a root test keeps uid 0 and owns the files) each
// refused call would succeed or fail otherwise.
TEST_F(StoreChildTest, TheChildsFilterRefusesWhatTheClientNeverDoes) {
  if (std::string why = EmulatedBecause(); !why.empty()) GTEST_SKIP() << "this program " << why;
  if (!testing::KernelTakesFilters()) GTEST_SKIP() << "this kernel takes no system-call filters";
  os::testing::TempDir dir;
  // Written before the fork, since the confined child could not create it.
  dir.WriteFile("file", "x");
  const std::string file = dir.Path("file"), fresh = dir.Path("fresh");
  const pid_t helper = ::getpid();
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.sin_port = htons(1);  // nothing listens there
  // Static, so that lambdas without captures can use it. The forked child has it at the same
  // address as the helper, which process_vm_readv below relies on.
  static char buf[256];
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  const std::vector<ChildCall> calls = {
      // What the client needs.
      {"open for reading", [&] { return Closed(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); }, 0},
      {"internet socket", [] { return Closed(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }, 0},
      {"connect", [&] {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         // ECONNREFUSED is the good outcome: the call got through the filter and the network
         // answered. A refusal by the filter would be EPERM.
         const long rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
         // Saved because close may set errno itself; it is put back in the return statement, whose
         // comma expression then yields rc.
         const int errnum = errno;
         ::close(fd);
         return errno = errnum, rc;
       }, ECONNREFUSED},
      {"socket pair", [] {
         int ends[2];
         const long rc = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
         // Closed only on success, since a failed socketpair leaves the array unset.
         if (rc == 0) ::close(ends[0]), ::close(ends[1]);
         return rc;
       }, 0},
      {"a thread", [] {
         pthread_t thread;
         const int rc = ::pthread_create(&thread, nullptr, NoOp, nullptr);
         // pthread_create returns its error number and does not set errno, so it is moved there
         // for the common check.
         if (rc != 0) return errno = rc, -1L;
         return static_cast<long>(::pthread_join(thread, nullptr));
       }, 0},
      {"random bytes", [] { return static_cast<long>(::getrandom(buf, 16, 0)); }, 0},
      {"write to the null device", [] { return static_cast<long>(::write(STDOUT_FILENO, "x", 1)); }, 0},
      {"non-blocking", [] { return static_cast<long>(::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK)); }, 0},
      {"sleep", [] {
         const timespec zero{0, 0};
         return static_cast<long>(::nanosleep(&zero, nullptr));
       }, 0},
      // Files: written, created, truncated, removed, changed.
      {"open for writing", [&] { return Closed(::open(file.c_str(), O_WRONLY)); }, EPERM},
      {"open to read and write", [&] { return Closed(::open(file.c_str(), O_RDWR)); }, EPERM},
      {"open to create", [&] { return Closed(::open(fresh.c_str(), O_RDONLY | O_CREAT, 0600)); }, EPERM},
      {"open to truncate", [&] { return Closed(::open(file.c_str(), O_RDONLY | O_TRUNC)); }, EPERM},
      {"a temporary file", [&] { return Closed(::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600)); }, EPERM},
      {"openat2", [&] {
         // Refused even for plain reading: the flags sit in a structure in memory, and a seccomp
         // filter sees only the argument registers, so it could not tell reading from writing.
         open_how how{.flags = O_RDONLY, .mode = 0, .resolve = 0};
         return Closed(Sys(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));
       }, EPERM},
#ifdef SYS_creat
      {"creat", [&] { return Closed(Sys(SYS_creat, fresh.c_str(), 0600)); }, EPERM},
#endif
      {"memfd_create", [] { return Closed(Sys(SYS_memfd_create, "x", 0)); }, EPERM},
      {"unlink", [&] { return static_cast<long>(::unlink(file.c_str())); }, EPERM},
      {"rename", [&] { return static_cast<long>(::rename(file.c_str(), fresh.c_str())); }, EPERM},
      {"mkdir", [&] { return static_cast<long>(::mkdir(fresh.c_str(), 0700)); }, EPERM},
      {"symlink", [&] { return static_cast<long>(::symlink(file.c_str(), fresh.c_str())); }, EPERM},
      {"link", [&] { return static_cast<long>(::link(file.c_str(), fresh.c_str())); }, EPERM},
      {"chmod", [&] { return static_cast<long>(::chmod(file.c_str(), 0777)); }, EPERM},
      {"truncate", [&] { return static_cast<long>(::truncate(file.c_str(), 0)); }, EPERM},
      // Sockets it has no business with, and servers.
      {"unix socket", [] { return Closed(::socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
      {"netlink socket", [] { return Closed(::socket(AF_NETLINK, SOCK_RAW, 0)); }, EPERM},
      {"packet socket", [] { return Closed(::socket(AF_PACKET, SOCK_RAW, 0)); }, EPERM},
      {"bind", [&] {
         // Making the socket is allowed. If it failed all the same, bind on -1 would give EBADF,
         // which also counts as a mismatch.
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         const long rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
         const int errnum = errno;
         ::close(fd);
         return errno = errnum, rc;
       }, EPERM},
      {"listen", [] {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         // Linux lets an unbound TCP socket listen on a port that it picks, so without the filter
         // this would succeed.
         const long rc = ::listen(fd, 1);
         const int errnum = errno;
         ::close(fd);
         return errno = errnum, rc;
       }, EPERM},
      // Other processes: none made, none touched.
      {"fork", [&] {
         // The raw call with only SIGCHLD asks for what fork does, without the C library's choice
         // of call or its fork handlers.
         const long rc = Sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
         // Should the clone get through, the new process must end at once; otherwise it would run
         // on through the list and answer on the same channel.
         if (rc == 0) Sys(SYS_exit_group, 0);
         return rc;
       }, EPERM},
      {"vfork", [] {
         const pid_t rc = ::vfork();
         if (rc == 0) ::_exit(0);
         return static_cast<long>(rc);
       }, EPERM},
      {"ptrace", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }, EPERM},
      {"process_vm_readv", [&] {
         char mine[8];
         // The remote address is this process's own buf, which is also valid in the helper after
         // the fork, so a bad address cannot be what makes the call fail.
         iovec local{mine, sizeof mine}, remote{buf, sizeof mine};
         return Sys(SYS_process_vm_readv, helper, &local, 1, &remote, 1, 0);
       }, EPERM},
      {"kill", [&] { return static_cast<long>(::kill(helper, 0)); }, EPERM},
      // No executable memory of its own making.
      {"mmap anonymous executable memory", [] {
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? -1L : 0L;
       }, EPERM},
      {"mmap a file writable and executable", [&] {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         // A private mapping may be writable although the descriptor is read-only, so the open
         // mode is no reason for the kernel to refuse it.
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE, fd, 0);
         const int errnum = errno;
         ::close(fd);
         return errno = errnum, p == MAP_FAILED ? -1L : 0L;
       }, EPERM},
      {"mprotect executable", [] {
         // Plain memory is mapped first because mprotect on an unmapped address fails with ENOMEM,
         // which would say nothing about the filter.
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? -2L : static_cast<long>(::mprotect(p, 4096, PROT_READ | PROT_EXEC));
       }, EPERM},
      // Its own settings, the machine's and its terminal's.
      {"prctl", [] { return static_cast<long>(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }, EPERM},
      {"setrlimit", [] {
         const rlimit some{1 << 20, 1 << 20};
         return static_cast<long>(::setrlimit(RLIMIT_CORE, &some));
       }, EPERM},
      {"capset", [] {
         __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
         // All sets empty: giving up capabilities needs no privilege, so the kernel would
         // otherwise accept this call.
         __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
         return Sys(SYS_capset, &header, data);
       }, EPERM},
      {"setuid", [] { return Sys(SYS_setuid, 0); }, EPERM},
      {"unshare", [] { return static_cast<long>(::unshare(CLONE_NEWUSER)); }, EPERM},
      {"mount", [] { return static_cast<long>(::mount("none", "/", "tmpfs", 0, nullptr)); }, EPERM},
      {"chroot", [] { return static_cast<long>(::chroot("/")); }, EPERM},
      {"ioctl TIOCSTI", [] {
         char c = 'x';
         // Standard input is the null device, where an unfiltered call would fail with ENOTTY;
         // EPERM therefore shows that the filter answered.
         return static_cast<long>(::ioctl(STDIN_FILENO, TIOCSTI, &c));
       }, EPERM},
      {"fcntl F_SETOWN", [] { return static_cast<long>(::fcntl(STDIN_FILENO, F_SETOWN, 1)); }, EPERM},
      {"bpf", [] { return Sys(SYS_bpf, 0, nullptr, 0); }, EPERM},
      {"perf_event_open", [] { return Sys(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }, EPERM},
      {"userfaultfd", [] { return Closed(Sys(SYS_userfaultfd, 0)); }, EPERM},
      {"io_uring_setup", [] { return Closed(Sys(SYS_io_uring_setup, 1, buf)); }, EPERM},
      // Last: should they get through, the program takes the child's place.
      {"execveat", [=] { return Sys(SYS_execveat, AT_FDCWD, "/bin/true", argv, nullptr, 0); }, EPERM},
      {"execve", [=] { return static_cast<long>(::execve("/bin/true", argv, nullptr)); }, EPERM},
  };

  // Capturing by reference works across the fork because the child has copies of the table, the
  // paths and the address at the same places in its memory.
  StoreChildOptions options = Calls([&](const GetParametersByPathRequest&, std::optional<ParametersPage>* page) {
    page->emplace();
    for (const ChildCall& c : calls) {
      errno = 0;
      const long rc = c.call();
      // errno means something only after a failure, so a success counts as 0 whatever a call left
      // there.
      const int errnum = rc < 0 ? errno : 0;
      // Mismatches are sent back as parameters, because a test expectation that failed in the
      // child would be recorded only in the child's copy of the test program.
      if (errnum != c.expected_errno) {
        (*page)->Parameters.push_back(
            Parameter{std::string("/wrong/") + c.what, std::string(std::strerror(errnum)) + ", expected " +
                                                           std::strerror(c.expected_errno)});
      }
    }
    (*page)->Parameters.push_back(Parameter{"/wrong/nothing", "done"});
    return Error();
  });
  // Runs after the child has dropped all but its channel and before make_client, so every call of
  // the table is made under the filter.
  options.confine = ConfineStoreChild;
  std::unique_ptr<config::ParameterStoreClient> client;
  ASSERT_FALSE(NewStoreChildClient(options, &client));
  config::OptionMap wrong;
  Error read = config::readParameterStore(client.get(), "/wrong", &wrong);
  ASSERT_FALSE(read) << read.message();
  // The closing entry is added after the loop, so exactly this map means that the whole table ran
  // with the expected results. A refused call that succeeded would add an entry such as "open for
  // writing" with "Success, expected Operation not permitted".
  EXPECT_EQ(wrong, (config::OptionMap{{"nothing", "done"}}));
}

TEST_F(StoreChildTest, CreationThatOverrunsIsKilled) {
  StoreChildOptions options;
  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return Error();
  };
  options.time_limit = std::chrono::milliseconds(200);
  std::unique_ptr<config::ParameterStoreClient> client;
  // The limit may run out during start-up or during the sleep; both leave AwaitReady without a
  // frame and give this same error, so no retry with longer limits is needed.
  EXPECT_EQ(NewStoreChildClient(options, &client).message(), "parameter store: not read within 200 ms");
}

}  // namespace
}  // namespace quellor
