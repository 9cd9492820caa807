// The helper's requests and answers on the wire, byte for byte.
#include "agents/quellor/types/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "stream/decoder.h"
#include "stream/encoder.h"
#include "core/emulation_testing.h"
#include "stream/io.h"
#include "stream/registry.h"
#include "stream/stream_testing.h"

#include <fmt/format.h>

namespace quellor::types {
namespace {

using stream::testing::Hex;
using stream::testing::HexText;

// A run whose first answer is a version answer: its descriptor and value.
const std::string kVersionDescriptor = Hex(
    "3D FF 81 03 01 01 12 47 65 74 56 65 72 73 69 6F 6E 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 02 01 07 56 65 72 73 "
    "69 6F 6E 01 0C 00 01 0C 42 75 69 6C 64 56 65 72 73 69 6F 6E 01 0C 00 00 00");
// Expected alone once the descriptor has gone out, as in the second step of the first run.
const std::string kVersionValue = Hex("0C FF 82 01 07 31 2E 38 2E 34 30 37 00");
// A run whose first answer is a bindings answer: its two descriptors.
const std::string kBindingsDescriptor = Hex(
    "40 FF 81 03 01 01 1A 47 65 74 50 72 6F 63 65 73 73 42 69 6E 64 69 6E 67 73 52 65 73 70 6F 6E 73 65 01 FF 82 00 "
    "01 02 01 04 42 69 6E 64 01 FF 84 00 01 09 4E 61 6D 65 73 70 61 63 65 01 0C 00 00 00");
// Follows kBindingsDescriptor as a message of its own, because the bindings answer has a list
// field.
const std::string kListDescriptor = Hex("16 FF 83 02 01 01 08 5B 5D 73 74 72 69 6E 67 01 FF 84 00 01 0C 00 00");

// One call on the encoder and what it must write. The encoder is shared by the steps of a run, so
// the expected writes depend on the steps before: the first version answer gives a descriptor and
// a value, the second only the value.
struct Step {
  std::function<Error(stream::StreamEncoder&)> encode;
  std::vector<std::string> writes;  // the messages expected, one write each
};

// Steps played in order on one encoder. The name labels a failure, and RequestsDecode also finds
// its input by that text, so the two must be changed together.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

Error Version(stream::StreamEncoder& enc) { return enc.Encode(GetVersionResponse{"1.8.407", ""}); }
// The arguments are captured by copy, because the step runs long after the call that built it has
// returned.
std::function<Error(stream::StreamEncoder&)> Bindings(std::vector<std::string> bind, std::string ns) {
  return [=](stream::StreamEncoder& enc) { return enc.Encode(GetProcessBindingsResponse{bind, ns}); };
}
// Makes a step that sends a request through the interface, so the registered name goes out with
// the record. A fill that sets nothing gives the empty interface, which the last step of the
// requests run uses.
std::function<Error(stream::StreamEncoder&)> Request(std::function<void(Quellor&)> fill) {
  return [=](stream::StreamEncoder& enc) {
    // A new slot for each call, so nothing from an earlier request can be encoded again.
    Quellor q;
    fill(q);
    return enc.EncodeInterface(q);
  };
}

// Written out in full and not built from kImportPath, so a change to that constant shows up as a
// mismatch.
const std::string kVersionName = "agents/quellor/types.GetVersionArgs";
const std::string kBindingsName = "agents/quellor/types.GetProcessBindingsArgs";

// Has to stay below the string constants it copies, since globals in one source file are
// initialised from top to bottom. The bindings descriptor has different bytes in the second and
// third runs, because the ids depend on which type the process meets first. In the requests run
// the name is repeated with each record, but a descriptor is sent only with the first request of
// its type.
const Scenario kRuns[] = {
    {"version answers first",
     {{Version, {kVersionDescriptor, kVersionValue}}, {Version, {kVersionValue}}}},
    {"bindings answers first",
     {{Bindings({"0.0.0.0:22", "[::]:22"}, ""),
       {kBindingsDescriptor, kListDescriptor,
        Hex("18 FF 82 01 02 0A 30 2E 30 2E 30 2E 30 3A 32 32 07 5B 3A 3A 5D 3A 32 32 00")}},
      {Bindings({}, ""), {Hex("03 FF 82 00")}},
      {Bindings({"127.0.0.1:80"}, "web"),
       {Hex("17 FF 82 01 01 0C 31 32 37 2E 30 2E 30 2E 31 3A 38 30 01 03 77 65 62 00")}},
      {Version,
       {Hex("3D FF 85 03 01 01 12 47 65 74 56 65 72 73 69 6F 6E 52 65 73 70 6F 6E 73 65 01 FF 86 00 01 02 01 07 56 "
            "65 72 73 69 6F 6E 01 0C 00 01 0C 42 75 69 6C 64 56 65 72 73 69 6F 6E 01 0C 00 00 00"),
        Hex("0C FF 86 01 07 31 2E 38 2E 34 30 37 00")}}}},
    {"version answer, then bindings",
     {{Version, {kVersionDescriptor, kVersionValue}},
      {Bindings({"127.0.0.1:5432"}, ""),
       {Hex("40 FF 83 03 01 01 1A 47 65 74 50 72 6F 63 65 73 73 42 69 6E 64 69 6E 67 73 52 65 73 70 6F 6E 73 65 01 "
            "FF 84 00 01 02 01 04 42 69 6E 64 01 FF 86 00 01 09 4E 61 6D 65 73 70 61 63 65 01 0C 00 00 00"),
        Hex("16 FF 85 02 01 01 08 5B 5D 73 74 72 69 6E 67 01 FF 86 00 01 0C 00 00"),
        Hex("14 FF 84 01 01 0E 31 32 37 2E 30 2E 30 2E 31 3A 35 34 33 32 00")}}}},
    {"requests as a peer writes them",
     {{Request([](Quellor& q) { q.Set(GetVersionArgs{}); }),
       {Hex("40 10 00 23") + kVersionName +
            Hex("FF 81 03 01 01 0E 47 65 74 56 65 72 73 69 6F 6E 41 72 67 73 01 FF 82 00 00 00"),
        Hex("04 FF 82 01 00")}},
      {Request([](Quellor& q) { q.Set(GetVersionArgs{}); }), {Hex("2A 10 00 23") + kVersionName + Hex("FF 82 01 00")}},
      {Request([](Quellor& q) { q.Set(GetProcessBindingsArgs{1234, 1, "nginx", true}); }),
       {Hex("FF 80 10 00 2B") + kBindingsName + Hex("FF 83") +
            Hex("03 01 01 16 47 65 74 50 72 6F 63 65 73 73 42 69 6E 64 69 6E 67 73 41 72 67 73 01 FF 84 00 01 04 "
                "01 03 50 69 64 01 04 00 01 04 50 70 69 64 01 04 00 01 0A 4E 61 6D 65 46 6F 72 4C 6F 67 01 0C 00 "
                "01 09 53 6F 72 74 42 69 6E 64 73 01 02 00 00 00"),
        Hex("13 FF 84 10 01 FE 09 A4 01 02 01 05 6E 67 69 6E 78 01 01 00")}},
      {Request([](Quellor& q) { q.Set(GetProcessBindingsArgs{4321, 0, "", false}); }),
       {Hex("36 10 00 2B") + kBindingsName + Hex("FF 84 05 01 FE 21 C2 00")}},
      {Request([](Quellor&) {}), {Hex("03 10 00 00")}}}},
};

// Ids are handed out once per process, so each run gets a process of its own.
void PlayRun(const Scenario& run) {
  // Done here because the run has a process of its own, and before the encoder meets a request
  // that needs its registered name.
  if (Error err = RegisterRequestTypes()) {
    std::fprintf(stderr, "register: %s\n", err.message().c_str());
    _exit(1);
  }
  stream::MemorySink sink;
  stream::StreamEncoder enc(&sink);
  int failures = 0;
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    // Drops the messages of the step before, while enc remembers which descriptors it has sent.
    sink.Clear();
    Error err = run.steps[i].encode(enc);
    // The comma keeps the count under the same if. The loop goes on after a failure, so later
    // steps are reported too.
    if (err) std::fprintf(stderr, "step %zu: %s\n", i, err.message().c_str()), ++failures;
    if (sink.writes() != run.steps[i].writes) {
      ++failures;
      std::fprintf(stderr, "step %zu: wrote\n", i);
      for (const auto& w : sink.writes()) std::fprintf(stderr, "  %s\n", HexText(w).c_str());
      std::fprintf(stderr, "expected\n");
      for (const auto& w : run.steps[i].writes) std::fprintf(stderr, "  %s\n", HexText(w).c_str());
    }
  }
  // Does not return: the exit status is the result that the parent test checks, and the details
  // are on stderr.
  _exit(failures == 0 ? 0 : 1);
}

TEST(WorkedExamples, EncodeByteForByte) {
  if (std::string why = EmulatedBecause(); !why.empty()) {
    GTEST_SKIP() << "this program " << why << ", which cannot start it again for each run";
  }
  // In this style each EXPECT_EXIT starts the test program afresh. A plain fork would inherit the
  // ids this process had already handed out, and the expected bytes would depend on which tests
  // ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Scenario& run : kRuns) {
    SCOPED_TRACE(run.name);
    // The empty pattern matches whatever the run prints, so the exit status alone decides.
    EXPECT_EXIT(PlayRun(run), ::testing::ExitedWithCode(0), "");
  }
}

// The helper's side of the peer's requests: they decode into the slot.
TEST(WorkedExamples, RequestsDecode) {
  ASSERT_FALSE(RegisterRequestTypes());
  std::string input;
  for (const Scenario& run : kRuns) {
    // The name is a C string; the string_view makes this a comparison of texts and not of
    // pointers.
    if (std::string_view(run.name) != "requests as a peer writes them") continue;
    for (const Step& s : run.steps) {
      // The messages are joined without marks between them, so the decoder has to find each border
      // by itself.
      for (const auto& w : s.writes) input += w;
    }
  }
  stream::MemorySource source(input);
  stream::StreamDecoder dec(&source);
  Quellor slot;
  // One Decode takes in the descriptor messages in front of a request as well as the request: the
  // seven messages joined above make five requests.
  ASSERT_FALSE(dec.Decode(&slot));
  EXPECT_NE(slot.As<GetVersionArgs>(), nullptr);
  // The next request is of the same type, so without this the check after it could pass on the
  // record left from the first.
  slot.Reset();
  ASSERT_FALSE(dec.Decode(&slot));
  EXPECT_NE(slot.As<GetVersionArgs>(), nullptr);
  ASSERT_FALSE(dec.Decode(&slot));
  const auto* args = slot.As<GetProcessBindingsArgs>();
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->Pid, 1234);
  EXPECT_EQ(args->Ppid, 1);
  EXPECT_EQ(args->NameForLog, "nginx");
  EXPECT_TRUE(args->SortBinds);
  ASSERT_FALSE(dec.Decode(&slot));
  // Asked for again, because the pointer from before belongs to the previous request.
  args = slot.As<GetProcessBindingsArgs>();
  ASSERT_NE(args, nullptr);
  // The request before had "nginx" and true in the fields checked next, so a value left over from
  // it would show here.
  EXPECT_EQ(args->Pid, 4321);
  EXPECT_EQ(args->NameForLog, "");
  EXPECT_FALSE(args->SortBinds);
  // The fifth request carries no record: decoding it succeeds and empties the slot that still held
  // the bindings request.
  ASSERT_FALSE(dec.Decode(&slot));
  EXPECT_TRUE(slot.empty());
  // The input stops right after a whole request, so the sixth Decode finds nothing more and
  // reports the end.
  EXPECT_EQ(dec.Decode(&slot).message(), "EOF");
  EXPECT_TRUE(dec.InputEnded());
}

TEST(Records, TypeTexts) {
  // The type's own name keeps only the last element of the import path, "types", while the
  // registered name checked below has the whole path.
  EXPECT_EQ(GetProcessBindingsArgs::StreamType().name, "types.GetProcessBindingsArgs");
  EXPECT_EQ(Quellor::StreamType().name, "types.Quellor");
  ASSERT_FALSE(RegisterRequestTypes());
  ASSERT_FALSE(RegisterRequestTypes());  // again: the same pairs are accepted
  const std::string* name = stream::RegisteredName(GetVersionArgs::StreamType());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, kVersionName);
  EXPECT_EQ(stream::RegisteredName(GetVersionResponse::StreamType()), nullptr);  // answers are not registered
}

}  // namespace
}  // namespace quellor::types
