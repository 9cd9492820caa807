/*
 * Runs the store client against real forked children, each told how to behave by a lambda that
 * fork carries over in the copied memory. Most tests read through config::readParameterStore,
 * which asks for the path with a slash at its end and follows the page tokens. What a child finds
 * out must travel back in a page, an error or a log record, because its writes to captured
 * variables stay in its own copy. The fixture checks around each test that no child is left, which
 * covers the reaping done by the client's destructor.
 */
#include "agents/quellor/store_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "agents/quellor/store_child_wire.h"
#include "core/os/os.h"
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
  Error GetParametersByPath(const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) override {
    return fn_(request, page);
  }

 private:
  CallFn fn_;
};

// The 20 seconds cover the start and all calls together. They are shorter than the 60-second
// sleeps in the failure cases, so a malformed answer that went unnoticed would show up as the
// time-limit error instead of as a long wait.
StoreChildOptions Calls(CallFn fn) {
  StoreChildOptions options;
  options.make_client = [fn](std::unique_ptr<config::ParameterStoreClient>* client) {
    *client = std::make_unique<FnClient>(fn);
    return Error();
  };
  options.time_limit = std::chrono::seconds(20);
  return options;
}

// True when this process has no child left, running or unreaped.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class StoreChildTest : public ::testing::Test {
 protected:
  // waitpid(-1) looks at every child of this process, so a child left by an earlier test stops
  // this one here instead of being blamed on it.
  void SetUp() override { ASSERT_TRUE(NoChildLeft()); }
  void TearDown() override { EXPECT_TRUE(NoChildLeft()); }
};

TEST_F(StoreChildTest, ReadsPagesInAnotherProcess) {
  const pid_t helper = ::getpid();
  std::unique_ptr<config::ParameterStoreClient> client;
  ASSERT_FALSE(NewStoreChildClient(
      Calls([helper](const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) {
        if (request.Path == "/none/") return Error();  // no page at all
        if (request.Path == "/deny/") return Error(ErrorCode::kIo, "AccessDeniedException: no", 13);
        page->emplace();
        // The first call has no token and gets three entries and "t1". The second call brings that
        // token and gets a page without one, which ends the read. The null entry adds no option,
        // and the entry without a value becomes an empty string.
        if (!request.NextToken) {
          (*page)->Parameters = {Parameter{"/p/help", "true"}, std::nullopt, Parameter{"/p/novalue", std::nullopt}};
          (*page)->NextToken = "t1";
        } else {
          // Evaluated in the child against the pid captured before the fork: "yes" needs a process
          // other than the helper whose parent is the helper.
          const bool elsewhere = ::getpid() != helper && ::getppid() == helper;
          (*page)->Parameters = {Parameter{"/p/in-a-child", elsewhere ? "yes" : "no"}};
        }
        return Error();
      }),
      &client));

  config::OptionMap options;
  ASSERT_FALSE(config::readParameterStore(client.get(), "/p", &options));
  EXPECT_EQ(options, (config::OptionMap{{"help", "true"}, {"novalue", ""}, {"in-a-child", "yes"}}));

  // A call that succeeds without a page travels as a kNoPage frame and leaves the optional empty;
  // the reader turns that into this error.
  EXPECT_EQ(config::readParameterStore(client.get(), "/p,/none", &options).message(), "unexpected EOF");
  Error denied = config::readParameterStore(client.get(), "/deny", &options);
  EXPECT_EQ(denied, Error(ErrorCode::kIo, "AccessDeniedException: no"));
  // The comparison above holds although its expected error is built without an errnum, so the
  // number carried in the error frame needs its own check.
  EXPECT_EQ(denied.errnum(), 13);
  // The child serves on after an error of the service.
  ASSERT_FALSE(config::readParameterStore(client.get(), "/p", &options));
  client.reset();  // ends and reaps the child
}

// Each failure here reaches the factory as an error frame in place of the ready frame. The factory
// hands over its client only after the ready frame, so the caller's pointer stays null and the
// child is reaped before the factory returns.
TEST_F(StoreChildTest, CreationErrorsComeBackUnchanged) {
  StoreChildOptions options;
  std::unique_ptr<config::ParameterStoreClient> client;

  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) {
    return Error(ErrorCode::kIo, "open /home/x/.aws/config: Permission denied", 13);
  };
  Error err = NewStoreChildClient(options, &client);
  EXPECT_EQ(err, Error(ErrorCode::kIo, "open /home/x/.aws/config: Permission denied"));
  EXPECT_EQ(err.errnum(), 13);
  EXPECT_FALSE(client);

  // Success with a null client is caught in the child before it says it is ready; otherwise the
  // first request would call through a null pointer.
  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) { return Error(); };
  EXPECT_EQ(NewStoreChildClient(options, &client).message(), "failed to create ssm client");

  // isolate runs first; when it fails, no client is made.
  options.isolate = [] { return Error("could not drop capabilities"); };
  // Has a message of its own, so the assertion tells which of the two functions supplied the
  // error.
  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) { return Error("made anyway"); };
  EXPECT_EQ(NewStoreChildClient(options, &client).message(), "could not drop capabilities");
}

TEST_F(StoreChildTest, ChildHoldsOnlyItsChannelAndTheNullDevice) {
  // Something the helper holds that the child must not: the peer's pipes are
  // like it.
  int fds[2];
  // fork copies descriptors whatever their close-on-exec flag, and no exec follows, so both pipe
  // ends would be listed below if the child did not close them itself.
  ASSERT_EQ(::pipe(fds), 0);
  os::UniqueFd read_end(fds[0]), write_end(fds[1]);

  std::unique_ptr<config::ParameterStoreClient> client;
  ASSERT_FALSE(NewStoreChildClient(
      Calls([](const GetParametersByPathRequest&, std::optional<ParametersPage>* page) {
        std::vector<std::string> names;
        if (Error err = os::ListDir("/proc/self/fd", &names)) return err;
        page->emplace();
        for (const std::string& name : names) {
          // A socket's link reads like "socket:[12345]" with a number that changes from run to
          // run, so the target is cut at the bracket. A target without a bracket is kept whole,
          // because find then returns npos.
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
    log::Warnf("asked for {}", request.Path);
    log::Debugf("not written at INFO");
    page->emplace();
    return Error();
  });
  // Copied before the field is overwritten, so the new factory can still call the old one.
  auto make = options.make_client;
  options.make_client = [make](std::unique_ptr<config::ParameterStoreClient>* c) {
    // Logged before the ready frame, so this record is read while the factory waits for the child;
    // the warning is read later, during the call.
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
         std::abort();
         // Not reached, but the lambda's return type is deduced from it; with no return statement
         // the type would be void and the lambda would not convert to CallFn.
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
         // The whole frame has 11 bytes: 4 for the length, 1 for the kind and 6 of payload. The
         // first 8 give a valid header and 3 payload bytes, so the input ends while the client
         // still waits for the other 3.
         SendRaw(store_child::Frame(store_child::FrameKind::kPage, "abcdef").substr(0, 8));
         ::_exit(0);
         return Error();
       },
       "parameter store: the client process ended without an answer (exit status 0)"},
      {"garbage, then waits",
       [](auto&, auto*) {
         // Read as a header, "GET " is the little-endian length 542393671 and "/" is kind 47. The
         // header is refused, and the kill cuts the sleep short.
         SendRaw("GET / HTTP/1.1\r\n");
         std::this_thread::sleep_for(std::chrono::seconds(60));
         return Error();
       },
       "parameter store: malformed answer from the client process"},
      {"an answer of the wrong kind",
       [](auto&, auto*) {
         // A well-formed frame of a known kind, refused only because a ready frame does not answer
         // a request.
         SendRaw(store_child::Frame(store_child::FrameKind::kReady, ""));
         std::this_thread::sleep_for(std::chrono::seconds(60));
         return Error();
       },
       "parameter store: malformed answer from the client process"},
      {"endless log records",
       [](auto&, auto*) {
         // The client gives up at the 101st record. Its count runs over the client's whole life,
         // not over one call.
         for (int i = 0; i < 1000; ++i) log::Warnf("noise {}", i);
         return Error();
       },
       "parameter store: malformed answer from the client process"},
      {"a page larger than a whole read may be",
       [](auto&, std::optional<ParametersPage>* page) {
         // Null entries take one byte each, so the payload is only 10006 bytes: 1 for the absent
         // token, 4 for the count and 10001 flags. The count alone gets the page refused.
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
    // Creation has to succeed in every case, so that the failure falls into the read.
    ASSERT_FALSE(NewStoreChildClient(options, &client));
    config::OptionMap map;
    EXPECT_EQ(config::readParameterStore(client.get(), "/p", &map).message(), c.error);
    // The client still exists here, so the reaping was done by the failure itself and not by the
    // destructor.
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
  // Runs through 300, 600, 1200 ms and so on up to 38400 ms; the next value, 76800 ms, is over the
  // minute allowed below.
  for (std::chrono::milliseconds limit(300);; limit *= 2) {
    SCOPED_TRACE(limit.count());
    ASSERT_LT(limit, std::chrono::minutes(1)) << "the child never started within the limit";
    // Whole seconds would be printed as "seconds", but doubling 300 never gives a multiple of
    // 1000, so the text always ends in "ms".
    const std::string error = "parameter store: not read within " + std::to_string(limit.count()) + " ms";
    StoreChildOptions options = Calls([](auto&, auto*) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      return Error();
    });
    options.time_limit = limit;
    std::unique_ptr<config::ParameterStoreClient> client;
    if (Error made = NewStoreChildClient(options, &client)) {
      // Only running out of time is a reason to try again; another creation error ends the test.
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
  // WNOWAIT leaves the exited child unreaped, so the client can still collect its exit status in
  // the next call.
  ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
  // The send meets a closed peer. MSG_NOSIGNAL makes that a failed send instead of a SIGPIPE that
  // would end the test process, and the client then reaps the child and reports its status.
  EXPECT_EQ(client->GetParametersByPath({"/p/", true, std::nullopt}, &page).message(),
            "parameter store: the client process ended without an answer (exit status 0)");
}

// The deadline passes while the factory waits for the ready frame. The child is killed in its
// sleep, so the test takes about 200 ms, not a minute.
TEST_F(StoreChildTest, CreationThatOverrunsIsKilled) {
  StoreChildOptions options;
  options.make_client = [](std::unique_ptr<config::ParameterStoreClient>*) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return Error();
  };
  options.time_limit = std::chrono::milliseconds(200);
  std::unique_ptr<config::ParameterStoreClient> client;
  EXPECT_EQ(NewStoreChildClient(options, &client).message(), "parameter store: not read within 200 ms");
}

}  // namespace
}  // namespace quellor
