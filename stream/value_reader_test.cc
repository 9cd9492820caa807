// Reading past remote fields of every kind, nesting bounds, and interface
// values.
#include "stream/value_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/decoder.h"
#include "stream/registry.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Args;
using testing::DecodeText;
using testing::Desc;
using testing::Empty;
using testing::Frame;
using testing::Hex;
using testing::Inner;
using testing::IntBytes;
using testing::kRemote;
using testing::Of;
using testing::Rec;
using testing::RemoteRecord;
using testing::Slot;
using testing::TextBytes;
using testing::UintBytes;

// Pid is the last remote field, so 4321 arrives only if the fields before it were passed over by
// exactly their own bytes.
TEST(StreamDecoder, SkipsExtraFieldsOfEveryKind) {
  // kIfaceRec gets no descriptor frame below: its descriptor travels inside the value of field J.
  const TypeId kList = 1001, kMap = 1002, kNested = 1003, kArray = 1004, kSelf = 1005, kIfaceRec = 1006,
               kIfaceList = 1007;
  // Of takes the element type before the key type, so the map has int values and string keys. The
  // array has no key, hence the 0 in front of its length 3.
  std::string descriptors = Frame(Desc(kList, Of(WireType::Kind::kList, kStringId))) +
                            Frame(Desc(kMap, Of(WireType::Kind::kMap, kIntId, kStringId))) +
                            Frame(Desc(kNested, Rec("Nested", {{"X", kIntId}, {"L", kList}}))) +
                            Frame(Desc(kArray, Of(WireType::Kind::kArray, kFloatId, 0, 3))) +
                            Frame(Desc(kSelf, Of(WireType::Kind::kTextMarshalled, 0))) +
                            Frame(Desc(kIfaceList, Of(WireType::Kind::kList, kInterfaceId)));
  // The order matters: the body sends these fields in the same sequence, each with a delta of 1
  // from the one before.
  std::vector<WireField> fields = {{"N", kIntId},       {"F", kFloatId}, {"C", kComplexId}, {"S", kStringId},
                                   {"By", kBytesId},    {"L", kList},    {"M", kMap},       {"R", kNested},
                                   {"A", kArray},       {"T", kSelf},    {"K", kIfaceList}, {"I", kInterfaceId},
                                   {"J", kInterfaceId}, {"Pid", kIntId}};
  std::string body = UintBytes(1) + IntBytes(-7) +                                                   // N
                     UintBytes(1) + UintBytes(0x40) +                                                // F: 2.0
                     UintBytes(1) + UintBytes(0x40) + UintBytes(0) +                                 // C
                     UintBytes(1) + TextBytes("text") +                                              // S
                     UintBytes(1) + TextBytes("\x01\x02") +                                          // By
                     UintBytes(1) + UintBytes(2) + TextBytes("a") + TextBytes("bc") +                // L
                     UintBytes(1) + UintBytes(2) + TextBytes("one") + IntBytes(1) +                  // M: text keys,
                     TextBytes("two") + IntBytes(2) +                                                // int values
                     UintBytes(1) + UintBytes(1) + IntBytes(3) + UintBytes(1) + UintBytes(1) +       // R: a nested
                     TextBytes("x") + UintBytes(0) +                                                 // record, a list
                     UintBytes(1) + UintBytes(3) + UintBytes(0) + UintBytes(0x40) + UintBytes(0) +   // A
                     UintBytes(1) + TextBytes("self") +                                              // T
                     UintBytes(1) + UintBytes(2) + UintBytes(0) + UintBytes(0) +                     // K: two absent
                     UintBytes(1) + TextBytes("int") + IntBytes(kIntId) + UintBytes(2) + UintBytes(0) +  // I: an int
                     IntBytes(9);                                                                    // under its name
  // J: an interface value whose record descriptor travels in the message,
  // the rest of the record following in the next message.
  std::string first = Desc(kRemote, Rec("Args", fields));
  // The negative id announces a descriptor for type 1006. The name "int" does not fit the record
  // that follows, which is no obstacle, because skipping does not look the name up.
  std::string value1 = IntBytes(kRemote) + body + UintBytes(1) + TextBytes("int") + IntBytes(-kIfaceRec);
  // Only the descriptor's content is written here, as the negative id in front of it has already
  // been added by hand.
  MessageBuffer d;
  WriteTypeDescriptor(&d, Rec("Rec", {{"Q", kIntId}}));
  value1 += std::string(d.payload());
  // Continues J in a new message: the positive id, a byte count of 3 (delta 1, the int 4, closing
  // zero) and those three bytes. Then the outer record resumes with the delta for Pid, its value
  // and its own closing zero.
  std::string value2 = IntBytes(kIfaceRec) + UintBytes(3) + UintBytes(1) + IntBytes(4) + UintBytes(0) + UintBytes(1) +
                       IntBytes(4321) + UintBytes(0);
  std::string in = descriptors + Frame(first) + Frame(value1) + Frame(value2);
  Args a;
  // DecodeText gives back the error text, so an empty string means success.
  EXPECT_EQ(DecodeText(in, &a), "");
  EXPECT_EQ(a.Pid, 4321);
}

TEST(StreamDecoder, NestingIsBounded) {
  // A list type whose elements are lists of the same type, nested 300 deep.
  std::string body;
  // Each 1 is the count of a list holding one further list, and the 0 appended afterwards is the
  // count of the innermost, empty one.
  for (int i = 0; i < 300; ++i) body += UintBytes(1);
  body += UintBytes(0);
  std::string in =
      Frame(Desc(1001, Of(WireType::Kind::kList, 1001))) +
      RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(1) + IntBytes(1) + UintBytes(1) + body + UintBytes(0));
  Args a;
  // The outer record takes the first level, so 99 lists still fit and entering the hundredth list
  // fails. The rest of the body is never reached.
  EXPECT_EQ(DecodeText(in, &a), "stream: values nested deeper than 100 levels");

  // A chain of 300 distinct list types.
  std::string chain;
  // Each list names the next id as its element, from 2000 up to 2299; 2300 ends the chain with a
  // list of ints.
  for (TypeId id = 2000; id < 2300; ++id) chain += Frame(Desc(id, Of(WireType::Kind::kList, id + 1)));
  chain += Frame(Desc(2300, Of(WireType::Kind::kList, kIntId)));
  in = chain + RemoteRecord({{"Pid", kIntId}, {"X", 2000}}, UintBytes(1) + IntBytes(1) + UintBytes(0));
  // The value closes its record after Pid and sends no X, so no list is read at all: this error
  // comes from the depth of the types, not of the values.
  EXPECT_EQ(DecodeText(in, &a), "stream: types nested deeper than 100 levels");
}

// Interface slots.
class InterfaceTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not before each test, so every name is registered a single
  // time. The 1024-byte name is the longest that DecodeInterface will look up.
  static void SetUpTestSuite() {
    ASSERT_FALSE(RegisterType(Args::StreamType()));
    ASSERT_FALSE(RegisterName(std::string(1024, 'n'), Inner::StreamType()));
    ASSERT_FALSE(RegisterName("test/dec.Empty", Empty::StreamType()));
  }
  // Builds the start of a top-level interface value: the interface id, the singleton zero and the
  // name. rest supplies the type sequence and whatever follows it. The result has no frame yet, so
  // callers wrap it in Frame.
  static std::string Value(std::string_view name, const std::string& rest) {
    return IntBytes(kInterfaceId) + UintBytes(0) + TextBytes(name) + rest;
  }
};

TEST_F(InterfaceTest, Values) {
  // Placed behind the name, this descriptor ends its message, so the concrete id and the record
  // come in a second frame.
  const std::string args_desc = Desc(kRemote, Rec("Args", {{"Pid", kIntId}}));
  Slot slot;
  // A registered record, its descriptor travelling behind the name.
  ASSERT_EQ(DecodeText(Frame(Value("test/dec.Args", args_desc)) +
                           Frame(IntBytes(kRemote) + UintBytes(3) + UintBytes(1) + IntBytes(12) + UintBytes(0)),
                       &slot),
            "");
  // Stops the test if the slot holds another type, before the next line follows the pointer.
  ASSERT_NE(slot.As<Args>(), nullptr);
  EXPECT_EQ(slot.As<Args>()->Pid, 12);
  // An int under its registered name.
  ASSERT_EQ(DecodeText(Frame(Value("int", IntBytes(kIntId) + UintBytes(2) + UintBytes(0) + IntBytes(-3))), &slot), "");
  ASSERT_NE(slot.As<std::int64_t>(), nullptr);
  // The slot reports the registered type as well as the stored number, so both are checked.
  EXPECT_EQ(slot.type()->name, "int");
  EXPECT_EQ(*slot.As<std::int64_t>(), -3);
  // A list of texts under "[]string".
  ASSERT_EQ(DecodeText(Frame(Value("[]string", IntBytes(kStringId) + UintBytes(0))), &slot),
            "stream: decoding into local type []string, received remote type string");
  // The absent value.
  ASSERT_EQ(DecodeText(Hex("03 10 00 00"), &slot), "");
  // The four bytes are the message length 3, the interface id 8 (sent as hex 10), the singleton
  // zero and a name length of zero. That zero makes DecodeInterface reset the slot, which held a
  // value before.
  EXPECT_TRUE(slot.empty());
  // A name of exactly 1024 bytes is looked up.
  ASSERT_EQ(DecodeText(Frame(Value(std::string(1024, 'n'), Desc(1001, Rec("Inner", {{"B", kStringId}})))) +
                           Frame(IntBytes(1001) + UintBytes(4) + UintBytes(1) + TextBytes("ok") + UintBytes(0)),
                       &slot),
            "");
  ASSERT_NE(slot.As<Inner>(), nullptr);
  EXPECT_EQ(slot.As<Inner>()->B, "ok");
}

// Every case must give its exact error and also leave the slot's earlier value alone.
TEST_F(InterfaceTest, Failures) {
  struct Case {
    // Printed with a failed expectation to tell which case it was.
    const char* what;
    std::string input;
    const char* error;
  };
  // The length cases stop at different checks. 1025 bytes are present but exceed the lookup limit,
  // so 20 of them are quoted; a length of 10 with 3 bytes left exceeds the message; 2^31 + 1 fails
  // on the number itself, before the message size is considered.
  const Case cases[] = {
      {"name not registered", Frame(Value("nope", IntBytes(kIntId) + UintBytes(2) + UintBytes(0) + IntBytes(1))),
       "stream: name not registered for interface: \"nope\""},
      {"name of 1025 bytes", Frame(Value(std::string(1025, 'n'), "")),
       "stream: name too long (1025 bytes): \"nnnnnnnnnnnnnnnnnnnn\"..."},
      {"name past the message", Frame(IntBytes(kInterfaceId) + UintBytes(0) + UintBytes(10) + "abc"),
       "stream: invalid type name length 10: exceeds input size"},
      {"name over 2^31", Frame(IntBytes(kInterfaceId) + UintBytes(0) + UintBytes((std::uint64_t{1} << 31) + 1)),
       "stream: invalid type name length 2147483649"},
      {"plain record instead of an interface",
       RemoteRecord({{"Pid", kIntId}}, UintBytes(1) + IntBytes(1) + UintBytes(0)),
       "stream: local interface type *dec.Slot can only be decoded from remote interface type; received concrete "
       "type Args"},
      {"a remote record carrying no field that matches",
       Frame(Value("test/dec.Args", Desc(kRemote, Rec("Args", {{"Other", kIntId}})))) +
           Frame(IntBytes(kRemote) + UintBytes(1) + UintBytes(0)),
       "stream: type mismatch: no fields matched compiling decoder for Args"},
      {"wrong concrete type for the name",
       Frame(Value("int", IntBytes(kStringId) + UintBytes(2) + UintBytes(0) + TextBytes("x"))),
       "stream: decoding into local type int, received remote type string"},
  };
  for (const Case& c : cases) {
    Slot slot;
    // A known value is stored beforehand so that the last check can tell an untouched slot from
    // one that was cleared or overwritten.
    slot.Set(std::int64_t{5});
    EXPECT_EQ(DecodeText(c.input, &slot), c.error) << c.what;
    ASSERT_NE(slot.As<std::int64_t>(), nullptr) << c.what;  // left as it was
  }
}

TEST_F(InterfaceTest, NamesThisProcessesOwnTypes) {
  // A peer value carrying an id this process handed out is named by the
  // table's description of it.
  struct Answer {
    std::string Version;
    std::string BuildVersion;
    static const Type& StreamType() {
      // Static because the type table finds types by address: each call has to return the same
      // object.
      static const Type t = RecordType<Answer>(
          "test/dec", "Answer", {FieldOf<&Answer::Version>("Version"), FieldOf<&Answer::BuildVersion>("BuildVersion")});
      return t;
    }
  };
  // Has to come before the message is built, since this call puts Answer into the table and yields
  // the id to send. No descriptor goes with the message.
  TypeId id = TableId(Answer::StreamType());
  Slot slot;
  // The plan lookup refuses the type before anything of the value is read, so the message can end
  // after the zero.
  EXPECT_EQ(DecodeText(Frame(IntBytes(id) + UintBytes(0)), &slot),
            "stream: local interface type *dec.Slot can only be decoded from remote interface type; received concrete "
            "type Answer = struct { Version string; BuildVersion string; }");
}

}  // namespace
}  // namespace quellor::stream
