#include "stream/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stream/registry.h"

namespace quellor::stream {
namespace {

std::string Hex(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) out.push_back(static_cast<char>(v)), v = 0, digits = 0;
  }
  return out;
}

std::string IntBytes(std::int64_t i) {
  MessageBuffer b;
  b.writeInt(i);
  return std::string(b.payload());
}

TEST(MessageBuffer, ScalarEncodings) {
  struct Case {
    const char* what;
    void (*write)(MessageBuffer*);
    const char* hex;
  };
  const Case cases[] = {
      {"uint 0", [](MessageBuffer* b) { b->writeUint(0); }, "00"},
      {"uint 127", [](MessageBuffer* b) { b->writeUint(127); }, "7F"},
      {"uint 128", [](MessageBuffer* b) { b->writeUint(128); }, "FF 80"},
      {"uint 255", [](MessageBuffer* b) { b->writeUint(255); }, "FF FF"},
      {"uint 256", [](MessageBuffer* b) { b->writeUint(256); }, "FE 01 00"},
      {"uint 65535", [](MessageBuffer* b) { b->writeUint(65535); }, "FE FF FF"},
      {"uint 65536", [](MessageBuffer* b) { b->writeUint(65536); }, "FD 01 00 00"},
      {"uint max", [](MessageBuffer* b) { b->writeUint(UINT64_MAX); }, "F8 FF FF FF FF FF FF FF FF"},
      {"int 0", [](MessageBuffer* b) { b->writeInt(0); }, "00"},
      {"int 1", [](MessageBuffer* b) { b->writeInt(1); }, "02"},
      {"int -1", [](MessageBuffer* b) { b->writeInt(-1); }, "01"},
      {"int 63", [](MessageBuffer* b) { b->writeInt(63); }, "7E"},
      {"int 64", [](MessageBuffer* b) { b->writeInt(64); }, "FF 80"},
      {"int -64", [](MessageBuffer* b) { b->writeInt(-64); }, "7F"},
      {"int 65", [](MessageBuffer* b) { b->writeInt(65); }, "FF 82"},
      {"int -65", [](MessageBuffer* b) { b->writeInt(-65); }, "FF 81"},
      {"int 1000", [](MessageBuffer* b) { b->writeInt(1000); }, "FE 07 D0"},
      {"int -1000", [](MessageBuffer* b) { b->writeInt(-1000); }, "FE 07 CF"},
      {"int min", [](MessageBuffer* b) { b->writeInt(INT64_MIN); }, "F8 FF FF FF FF FF FF FF FF"},
      {"float 0", [](MessageBuffer* b) { b->writeFloat(0.0); }, "00"},
      {"float 1", [](MessageBuffer* b) { b->writeFloat(1.0); }, "FE F0 3F"},
      {"float 2", [](MessageBuffer* b) { b->writeFloat(2.0); }, "40"},
      {"float -1", [](MessageBuffer* b) { b->writeFloat(-1.0); }, "FE F0 BF"},
      {"float 17", [](MessageBuffer* b) { b->writeFloat(17.0); }, "FE 31 40"},
      {"empty text", [](MessageBuffer* b) { b->writeText(""); }, "00"},
      {"text", [](MessageBuffer* b) { b->writeText("ab"); }, "02 61 62"},
  };
  for (const Case& c : cases) {
    MessageBuffer b;
    c.write(&b);
    EXPECT_EQ(b.payload(), Hex(c.hex)) << c.what;
  }
}

TEST(MessageBuffer, FramesEachMessageInOneWrite) {
  MemorySink sink;
  MessageBuffer b;
  b.writeBytes(std::string(3, 'x'));
  ASSERT_FALSE(b.finishMessage(&sink));
  b.writeBytes(std::string(200, 'y'));  // the buffer is reused, empty again
  ASSERT_FALSE(b.finishMessage(&sink));
  ASSERT_EQ(sink.writes().size(), 2u);
  EXPECT_EQ(sink.writes()[0], "\x03xxx");
  EXPECT_EQ(sink.writes()[1], Hex("FF C8") + std::string(200, 'y'));
}

// Test records.
struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  static const Type& StreamType() {
    static const Type t = RecordType<Point>("test/enc", "Point", {FieldOf<&Point::X>("X"), FieldOf<&Point::Y>("Y")});
    return t;
  }
};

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
  EXPECT_EQ(sink.writes()[1].substr(1), IntBytes(id) + Hex("00"));
  sink.Clear();
  ASSERT_FALSE(enc.Encode(Point{0, 5}));  // only Y: delta 2 from the start
  ASSERT_EQ(sink.writes().size(), 1u);
  EXPECT_EQ(sink.writes()[0].substr(1), IntBytes(id) + Hex("02 0A 00"));
}

TEST(StreamEncoder, ListOfTextsAsSingleton) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(std::vector<std::string>{"", "a"}));
  ASSERT_EQ(sink.writes().size(), 2u);
  std::string value = sink.writes()[1];
  EXPECT_EQ(value.substr(value.size() - 5), Hex("00 02 00 01 61"));  // delta 0, count 2, "", "a"
}

TEST(StreamEncoder, DescriptorsPrecedeOnlyTheFirstValue) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(Tagged{{1}, "x"}));
  ASSERT_EQ(sink.writes().size(), 3u);
  TypeId record = TableId(Tagged::StreamType());
  TypeId list = TableId(TypeOf<std::vector<std::int32_t>>());
  EXPECT_EQ(list, record + 1);  // a record takes its id before its field types
  EXPECT_EQ(sink.writes()[0].substr(1, IntBytes(-record).size()), IntBytes(-record));
  EXPECT_EQ(sink.writes()[1].substr(1, IntBytes(-list).size()), IntBytes(-list));
  sink.Clear();
  ASSERT_FALSE(enc.Encode(Tagged{{2}, "y"}));
  EXPECT_EQ(sink.writes().size(), 1u);

  // Another stream of the same process describes the type again, same id.
  MemorySink other;
  StreamEncoder enc2(&other);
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
  EXPECT_EQ(sink.writes().size(), 1u);

  std::unique_ptr<Point> absent;
  EXPECT_EQ(enc.Encode(absent).message(), "stream: cannot encode absent reference of type *enc.Point");
}

TEST(StreamEncoder, AbsentInterfaceValue) {
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.EncodeInterface(Slot{}));
  ASSERT_EQ(sink.writes().size(), 1u);
  EXPECT_EQ(sink.writes()[0], Hex("03 10 00 00"));
}

// A sink whose first writes fail.
class FlakySink : public Sink {
 public:
  explicit FlakySink(int failures) : failures_(failures) {}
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
  FlakySink sink(1);
  StreamEncoder enc(&sink);
  EXPECT_EQ(enc.Encode(Point{1, 2}).message(), "write standard output: broken pipe");
  EXPECT_TRUE(sink.ok_.writes().empty());
  ASSERT_FALSE(enc.Encode(Point{1, 2}));
  EXPECT_EQ(sink.ok_.writes().size(), 2u);  // descriptor, then value
}

}  // namespace
}  // namespace quellor::stream
