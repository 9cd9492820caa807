// Matching a remote record to a local one by field names.
#include "stream/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/decoder.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Args;
using testing::DecodeText;
using testing::Desc;
using testing::Empty;
using testing::Frame;
using testing::IntBytes;
using testing::kRemote;
using testing::Of;
using testing::Rec;
using testing::RemoteRecord;
using testing::TextBytes;
using testing::UintBytes;

TEST(StreamDecoder, FieldsMatchByName) {
  // Remote order differs; Extra has no local field; Small is missing remotely.
  std::string in = RemoteRecord(
      {{"SortBinds", kBoolId}, {"Extra", kStringId}, {"Pid", kIntId}},
      UintBytes(1) + UintBytes(1) + UintBytes(1) + TextBytes("skip me") + UintBytes(1) + IntBytes(1234) + UintBytes(0));
  Args a;
  a.Small = 3;
  EXPECT_EQ(DecodeText(in, &a), "");
  EXPECT_EQ(a.Pid, 1234);
  EXPECT_TRUE(a.SortBinds);
  EXPECT_EQ(a.Small, 0);  // fresh record: fields not sent read as zero

  // All zero: the value is the terminator alone.
  in = RemoteRecord({{"Pid", kIntId}, {"NameForLog", kStringId}}, UintBytes(0));
  EXPECT_EQ(DecodeText(in, &a), "");
  EXPECT_EQ(a.Pid, 0);
  EXPECT_EQ(a.NameForLog, "");
}

TEST(StreamDecoder, EmptyRecordAcceptsAnyRecord) {
  Empty e;
  EXPECT_EQ(DecodeText(RemoteRecord({{"Whatever", kIntId}, {"More", kStringId}},
                                    UintBytes(1) + IntBytes(1) + UintBytes(1) + TextBytes("x") + UintBytes(0)),
                       &e),
            "");
}

TEST(StreamDecoder, FailedPlanHoldsUntilADescriptorArrives) {
  // A failed plan is not compiled again for every message that names its
  // type, yet a descriptor received later still changes the outcome.
  const TypeId kLater = 1001;
  const std::string value = Frame(IntBytes(kRemote) + UintBytes(1) + IntBytes(7) + UintBytes(0));
  MemorySource source(Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}, {"X", kLater}}))) + value + value +
                      Frame(Desc(kLater, Of(WireType::Kind::kList, kStringId))) + value);
  StreamDecoder dec(&source);
  Args a;
  EXPECT_EQ(dec.Decode(&a).message(), "stream: bad data: undefined type <nil>");
  EXPECT_EQ(dec.Decode(&a).message(), "stream: bad data: undefined type <nil>");
  EXPECT_EQ(dec.Decode(&a).message(), "");
  EXPECT_EQ(a.Pid, 7);
}

}  // namespace
}  // namespace quellor::stream
