/*
 * Drives the request loop in memory and checks both its answers and its WARN lines. PeerInput
 * encodes requests into bytes, Serve runs the loop over them until the input ends, and Answers
 * decodes the output with a fresh decoder into a short text that a test compares whole. Request
 * types must be registered before a test body builds input, which the fixture does. Bindings
 * requests look at the host's real /proc, so the tests use pids that name no process there.
 */
#include "agents/quellor/request_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/os.h"
#include "log/log_testing.h"
#include "stream/io.h"
#include "stream/registry.h"
#include "stream/stream_testing.h"

namespace quellor {
using namespace std::string_literals;
namespace {

using types::GetProcessBindingsArgs;
using types::GetProcessBindingsResponse;
using types::GetVersionArgs;
using types::GetVersionResponse;
using types::Quellor;

// Builds what a peer writes.
class PeerInput {
 public:
  PeerInput() : enc_(&sink_) {}
  PeerInput& Version() { return Send([](Quellor& q) { q.Set(GetVersionArgs{}); }); }
  PeerInput& Bindings(std::int64_t pid) {
    return Send([pid](Quellor& q) { q.Set(GetProcessBindingsArgs{pid, 1, "svc", true}); });
  }
  PeerInput& Absent() { return Send([](Quellor&) {}); }
  PeerInput& Int(std::int64_t v) { return Send([v](Quellor& q) { q.Set(v); }); }
  // Puts bytes into the stream as they stand. What the encoder has written so far moves to extra_
  // first, so Version().Raw(x).Version() gives version, x, version. The encoder is kept, so later
  // messages continue the same stream.
  PeerInput& Raw(std::string bytes) {
    extra_ += sink_.bytes() + bytes;
    sink_.Clear();
    return *this;
  }
  std::string bytes() const { return extra_ + sink_.bytes(); }

 private:
  template <typename F>
  PeerInput& Send(F fill) {
    Quellor q;
    fill(q);
    // The loop decodes into a Quellor slot, so requests go out as interface values, not as plain
    // records. An Error that tests false means success.
    EXPECT_FALSE(enc_.EncodeInterface(q));
    return *this;
  }
  stream::MemorySink sink_;
  stream::StreamEncoder enc_;
  std::string extra_;
};

struct Served {
  std::vector<std::string> warnings;  // the messages of the WARN lines
  std::string output;
};

// Runs the loop to the end of input with fresh streams. The capture must exist before
// ServeRequests logs anything.
Served Serve(const std::string& input) {
  stream::MemorySource source(input);
  stream::MemorySink sink;
  stream::StreamDecoder dec(&source);
  stream::StreamEncoder enc(&sink);
  log::testing::LogCapture capture;
  ServeRequests(dec, enc, ServiceContext{"1.8.407", "stamp", ps::ProcView{.source = std::make_shared<ps::LocalProcSource>()}});
  Served s;
  s.output = sink.bytes();
  constexpr std::string_view kWarn = "[WARN] ";
  for (const std::string& line : capture.Lines()) {
    // Lines of other levels drop out here, which is what lets the flood test expect a single
    // warning while the loop logs later refusals at DEBUG.
    if (line.starts_with(kWarn)) s.warnings.push_back(line.substr(kWarn.size()));
  }
  return s;
}

// Reads the answers back as a peer does: versions (v) and bindings (b).
std::string Answers(const std::string& output, const std::string& kinds) {
  // A failed decode ends the text with its error, so a missing or mistyped answer shows up in the
  // comparison.
  stream::MemorySource source(output);
  stream::StreamDecoder dec(&source);
  std::string seen;
  for (char k : kinds) {
    if (k == 'v') {
      GetVersionResponse r;
      if (Error err = dec.Decode(&r)) return seen + " error: " + err.message();
      seen += "v(" + r.Version + "," + r.BuildVersion + ")";
    } else {
      GetProcessBindingsResponse r;
      if (Error err = dec.Decode(&r)) return seen + " error: " + err.message();
      seen += "b(" + std::to_string(r.Bind.size()) + "," + r.Namespace + ")";
    }
  }
  // One decode past the expected answers: a surplus version answer adds " and more" and breaks the
  // equality.
  GetVersionResponse extra;
  if (!dec.Decode(&extra)) seen += " and more";
  return seen;
}

class RequestLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(types::RegisterRequestTypes()); }
};

TEST_F(RequestLoopTest, AnswersInOrder) {
  // A listener of ours, so that the host has one and discovery goes on to
  // the process's descriptors.
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one and the test cannot collide with a running
  // service.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  Served s = Serve(PeerInput().Version().Version().Bindings(0).Bindings(-5).Version().bytes());
  // Pid 0 is refused without a word; -5 names no process, which discovery
  // reports and answers empty.
  const std::string path = "/proc/18446744073709551611/fd/";
  // -5 cast to an unsigned 64-bit pid is 2^64 - 5, the number in the path. Exactly one element
  // also proves that pid 0 logged nothing.
  EXPECT_THAT(s.warnings, ::testing::ElementsAre("Error opening  " + path + " : open " + path +
                                               ": No such file or directory"));
  EXPECT_EQ(Answers(s.output, "vvbbv"), "v(1.8.407,stamp)v(1.8.407,stamp)b(0,)b(0,)v(1.8.407,stamp)");
}

TEST_F(RequestLoopTest, RefusedRequestsGetNoAnswer) {
  struct Case {
    const char* what;
    std::string input;
    const char* warning;
    const char* answers;
  };
  const std::string v = "v(1.8.407,stamp)";
  // Each bad request is followed by a good one, whose answer shows that the loop went on. The raw
  // strings need the s suffix because they contain NUL bytes. 0x50 is the 80 in the expected
  // warning.
  const Case cases[] = {
      {"absent value", PeerInput().Absent().Version().bytes(), "Unsupported type: <nil>", "v"},
      {"int under its name", PeerInput().Int(7).Version().bytes(), "Unsupported type: int", "v"},
      {"name not registered", PeerInput().Raw("\x0a\x10\x00\x07nothing"s).Version().bytes(),
       "Decoding failed: stream: name not registered for interface: \"nothing\"", "v"},
      {"malformed message between good ones", PeerInput().Version().Raw("\x03\x10\x00\x50"s).Version().bytes(),
       "Decoding failed: stream: invalid type name length 80: exceeds input size", "vv"},
  };
  for (const Case& c : cases) {
    Served s = Serve(c.input);
    EXPECT_EQ(s.warnings, std::vector<std::string>{c.warning}) << c.what;
    EXPECT_EQ(Answers(s.output, c.answers), std::string(c.answers) == "vv" ? v + v : v) << c.what;
  }
}

// A peer that sends descriptors without end gets one line for it, not one
// per descriptor, and its next good request is answered.
TEST_F(RequestLoopTest, FloodPastTheStreamsBoundsIsLoggedOnce) {
  // Each descriptor gets its own id, 5000 + i, so none repeats an earlier one.
  auto descriptors = [](int count, std::size_t name_bytes) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      stream::WireType w = stream::testing::Of(stream::WireType::Kind::kList, 2);
      w.name.assign(name_bytes, 'n');
      out += stream::testing::Frame(stream::testing::Desc(5000 + i, w));
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string flood;
    const char* warning;
  };
  // Both floods run well past their limit: 3000 types against 1024, and six names of 349525 bytes,
  // 2097150 in all, against 1048576. Many refusals follow the first, yet one warning is expected.
  const Case cases[] = {
      {"too many types", descriptors(3000, 1), "Decoding failed: stream: too many types received (limit 1024)"},
      {"descriptions too large", descriptors(6, stream::kMaxReceivedBytes / 3),
       "Decoding failed: stream: type descriptions too large (limit 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    Served s = Serve(PeerInput().Version().Raw(c.flood).Version().bytes());
    EXPECT_EQ(s.warnings, std::vector<std::string>{c.warning}) << c.what;
    EXPECT_EQ(Answers(s.output, "vv"), "v(1.8.407,stamp)v(1.8.407,stamp)") << c.what;
  }
}

TEST_F(RequestLoopTest, EndOfInputStopsTheLoop) {
  // Between two messages: a quiet stop.
  Served s = Serve(PeerInput().Version().bytes());
  EXPECT_TRUE(s.warnings.empty());
  // Inside a message: one warning, then a stop.
  s = Serve(PeerInput().Version().Raw("\x20\x10\x00"s).bytes());
  // The input stops partway through a message, so the error is not the clean end that returns
  // silently: it is logged once before the loop stops.
  EXPECT_EQ(s.warnings, std::vector<std::string>{"Decoding failed: unexpected EOF"});
  EXPECT_EQ(Answers(s.output, "v"), "v(1.8.407,stamp)");
  // Nothing at all.
  s = Serve("");
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_TRUE(s.output.empty());
}

}  // namespace
}  // namespace quellor
