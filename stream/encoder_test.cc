/*
 * Checks the exact messages StreamEncoder hands to its sink: their number, their order and their
 * bytes. MemorySink keeps each write apart, and since a message is one write, counting writes
 * counts messages. The records below differ in which descriptors they need, and FlakySink adds a
 * failing output.
 */
#include "stream/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stream/registry.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Hex;
using testing::IntBytes;

// Test records.
struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  static const Type& StreamType() {
    static const Type t = RecordType<Point>("test/enc", "Point", {FieldOf<&Point::X>("X"), FieldOf<&Point::Y>("Y")});
    return t;
  }
};

// The list field needs a descriptor of its own, so a first value of this type takes three
// messages.
struct Tagged {
  std::vector<std::int32_t> Tags;
  std::string Label;
  static const Type& StreamType() {
    static const Type t =
        RecordType<Tagged>("test/enc", "Tagged", {FieldOf<&Tagged::Tags>("Tags"), FieldOf<&Tagged::Label>("Label")});
    return t;
  }
};

struct Hidden {
  std::int64_t secret = 0;  // not sent: lower case
  static const Type& StreamType() {
    static const Type t = RecordType<Hidden>("test/enc", "Hidden", {FieldOf<&Hidden::secret>("secret")});
    return t;
  }
};

class Slot : public Interface {
 public:
  static const Type& StreamType() {
    static const Type t = InterfaceType<Slot>("test/enc", "Slot");
    return t;
  }
};

TEST(StreamEncoder, ZeroFieldsAreLeftOut) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(Point{}));
  ASSERT_EQ(sink.writes().size(), 2u);  // descriptor, value
  TypeId id = TableId(Point::StreamType());
  // substr(1) drops the message's byte count, which is a single byte for payloads this short. A
  // record of zeros is then just its id and the terminator.
  EXPECT_EQ(sink.writes()[1].substr(1), IntBytes(id) + Hex("00"));
  sink.Clear();
  ASSERT_FALSE(enc.Encode(Point{0, 5}));  // only Y: delta 2 from the start
  ASSERT_EQ(sink.writes().size(), 1u);
  // 0A is 5 as a signed integer, doubled to 10.
  EXPECT_EQ(sink.writes()[0].substr(1), IntBytes(id) + Hex("02 0A 00"));
}

TEST(StreamEncoder, ListOfTextsAsSingleton) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(std::vector<std::string>{"", "a"}));
  ASSERT_EQ(sink.writes().size(), 2u);
  std::string value = sink.writes()[1];
  // Compared from the end, so the test does not depend on the type id in front.
  EXPECT_EQ(value.substr(value.size() - 5), Hex("00 02 00 01 61"));  // delta 0, count 2, "", "a"
}

TEST(StreamEncoder, DescriptorsPrecedeOnlyTheFirstValue) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(Tagged{{1}, "x"}));
  ASSERT_EQ(sink.writes().size(), 3u);
  TypeId record = TableId(Tagged::StreamType());
  TypeId list = TableId(TypeOf<std::vector<std::int32_t>>());
  // Holds only while nothing earlier in this process has given the same list type an id.
  EXPECT_EQ(list, record + 1);  // a record takes its id before its field types
  EXPECT_EQ(sink.writes()[0].substr(1, IntBytes(-record).size()), IntBytes(-record));
  EXPECT_EQ(sink.writes()[1].substr(1, IntBytes(-list).size()), IntBytes(-list));
  sink.Clear();
  ASSERT_FALSE(enc.Encode(Tagged{{2}, "y"}));
  EXPECT_EQ(sink.writes().size(), 1u);

  // Another stream of the same process describes the type again, same id.
  MemorySink other;
  StreamEncoder enc2(&other);
  // Both descriptors go out although the value is all zeros, since they follow from the type and
  // not from what the value holds.
  ASSERT_FALSE(enc2.Encode(Tagged{}));
  ASSERT_EQ(other.writes().size(), 3u);
  EXPECT_EQ(other.writes()[0].substr(1, IntBytes(-record).size()), IntBytes(-record));
}

TEST(StreamEncoder, Failures) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  // No field is sent: fails after the (fieldless) descriptor went out.
  EXPECT_EQ(enc.Encode(Hidden{1}).message(), "stream: type enc.Hidden has no exported fields");
  EXPECT_EQ(sink.writes().size(), 1u);
  EXPECT_EQ(enc.Encode(Hidden{1}).message(), "stream: type enc.Hidden has no exported fields");
  EXPECT_EQ(sink.writes().size(), 1u);  // the descriptor is not repeated

  Slot slot;
  slot.Set(Point{1, 2});
  EXPECT_EQ(enc.EncodeInterface(slot).message(), "stream: type not registered for interface: enc.Point");
  // The count stays at 1 because the missing registration is noticed before Point would be
  // described.
  EXPECT_EQ(sink.writes().size(), 1u);

  std::unique_ptr<Point> absent;
  EXPECT_EQ(enc.Encode(absent).message(), "stream: cannot encode absent reference of type *enc.Point");
}

TEST(StreamEncoder, AbsentInterfaceValue) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.EncodeInterface(Slot{}));
  ASSERT_EQ(sink.writes().size(), 1u);
  // The byte count 3, the interface id 8 doubled to 10 hex, the singleton delta 0 and the name
  // length 0.
  EXPECT_EQ(sink.writes()[0], Hex("03 10 00 00"));
}

// A sink whose first writes fail.
class FlakySink : public Sink {
 public:
  explicit FlakySink(int failures) : failures_(failures) {}
  // A failing call passes nothing on, so ok_ holds only the writes that succeeded.
  Error Write(const std::uint8_t* data, std::size_t n) override {
    if (failures_ > 0) {
      --failures_;
      return Error("write standard output: broken pipe");
    }
    return ok_.Write(data, n);
  }
  MemorySink ok_;

 private:
  int failures_;
};

TEST(StreamEncoder, FailedDescriptorWriteIsRepeatedLater) {
  // The single failure hits the descriptor, the first message of the first Encode.
  FlakySink sink(1);
  StreamEncoder enc(&sink);
  EXPECT_EQ(enc.Encode(Point{1, 2}).message(), "write standard output: broken pipe");
  // Shows that Encode stopped after the failed descriptor: the sink would have accepted a second
  // write, so a value sent regardless would appear here.
  EXPECT_TRUE(sink.ok_.writes().empty());
  ASSERT_FALSE(enc.Encode(Point{1, 2}));
  EXPECT_EQ(sink.ok_.writes().size(), 2u);  // descriptor, then value
}

}  // namespace
}  // namespace quellor::stream
