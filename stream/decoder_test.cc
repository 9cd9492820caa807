// Decoding whole values: every kind through encoder and decoder, the
// failures a malformed value or an unfit remote type gives, and what stays
// known after one.
#include "stream/decoder.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "stream/encoder.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Args;
using testing::DecodeText;
using testing::Desc;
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

// Every kind the registry names, and records, references and slots.
struct Everything {
  bool Bool = false;
  std::int64_t Int = 0;
  std::int8_t Int8 = 0;
  std::int16_t Int16 = 0;
  std::int32_t Int32 = 0;
  std::uint64_t Uint = 0;
  std::uint8_t Uint8 = 0;
  std::uint16_t Uint16 = 0;
  std::uint32_t Uint32 = 0;
  float Float32 = 0;
  double Float64 = 0;
  std::complex<float> Complex64;
  std::complex<double> Complex128;
  std::string String;
  std::vector<std::uint8_t> Bytes;
  // A deque, because std::vector<bool> packs its elements into bits and has no bool objects whose
  // address could be handed out.
  std::deque<bool> Bools;
  std::vector<std::int16_t> Int16s;
  std::vector<std::uint32_t> Uint32s;
  std::vector<double> Floats;
  std::vector<std::complex<double>> Complexes;
  std::vector<std::string> Strings;
  std::vector<Inner> Inners;
  std::unique_ptr<Inner> Ref;
  std::unique_ptr<std::int64_t> IntRef;
  Inner Direct;
  Slot Any;  // absent: an interface value is only read, never written inside a record
  // Listed among the fields like the rest, so that the round trip can show that its value does not
  // travel.
  std::int64_t hidden = 0;
  static const Type& StreamType();
};

const Type& Everything::StreamType() {
  using E = Everything;
  // The local static is built on the first call and lives to the end of the program, so the
  // reference returned stays valid. Remote and local fields are matched by the names given here.
  static const Type t = RecordType<E>("test/dec", "Everything",
                                      {FieldOf<&E::Bool>("Bool"),
                                       FieldOf<&E::Int>("Int"),
                                       FieldOf<&E::Int8>("Int8"),
                                       FieldOf<&E::Int16>("Int16"),
                                       FieldOf<&E::Int32>("Int32"),
                                       FieldOf<&E::Uint>("Uint"),
                                       FieldOf<&E::Uint8>("Uint8"),
                                       FieldOf<&E::Uint16>("Uint16"),
                                       FieldOf<&E::Uint32>("Uint32"),
                                       FieldOf<&E::Float32>("Float32"),
                                       FieldOf<&E::Float64>("Float64"),
                                       FieldOf<&E::Complex64>("Complex64"),
                                       FieldOf<&E::Complex128>("Complex128"),
                                       FieldOf<&E::String>("String"),
                                       FieldOf<&E::Bytes>("Bytes"),
                                       FieldOf<&E::Bools>("Bools"),
                                       FieldOf<&E::Int16s>("Int16s"),
                                       FieldOf<&E::Uint32s>("Uint32s"),
                                       FieldOf<&E::Floats>("Floats"),
                                       FieldOf<&E::Complexes>("Complexes"),
                                       FieldOf<&E::Strings>("Strings"),
                                       FieldOf<&E::Inners>("Inners"),
                                       FieldOf<&E::Ref>("Ref"),
                                       FieldOf<&E::IntRef>("IntRef"),
                                       FieldOf<&E::Direct>("Direct"),
                                       FieldOf<&E::Any>("Any"),
                                       FieldOf<&E::hidden>("hidden")});
  return t;
}

// Sends one full and one zero value through a single encoder and decoder. The second message is
// there to show that nothing of the first lingers in the slot.
TEST(StreamDecoder, EveryKindRoundTrips) {
  Everything in;
  in.Bool = true;
  in.Int = -5;
  // The narrow integers sit at the ends of their ranges, so a conversion that loses a bit or the
  // sign shows up. For the 32-bit minimum, subtracting 1 from -2147483647 keeps both literals
  // within int.
  in.Int8 = -128;
  in.Int16 = 32767;
  in.Int32 = -2147483647 - 1;
  in.Uint = UINT64_MAX;
  in.Uint8 = 255;
  in.Uint16 = 65535;
  in.Uint32 = 4000000000u;
  in.Float32 = 1.5f;
  in.Float64 = -17.25;
  in.Complex64 = {1.0f, -2.0f};
  in.Complex128 = {0.5, 3.0};
  in.String = "text";
  in.Bytes = {0, 1, 255};
  in.Bools = {true, false, true};
  in.Int16s = {-1, 0, 1};
  in.Uint32s = {7};
  in.Floats = {0.0, 2.5};
  in.Complexes = {{1, 1}};
  in.Strings = {"", "a"};
  // The default element in the middle has no field that differs from zero, yet it must keep its
  // place, or the element with A == 3 would move to index 1.
  in.Inners = {{1, "x"}, {}, {3, ""}};
  in.Ref = std::make_unique<Inner>(Inner{9, "ref"});
  in.IntRef = std::make_unique<std::int64_t>(-9);
  in.Direct = {2, "direct"};
  in.hidden = 99;

  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(in));
  // Both values share one stream, on which a descriptor may come only once for an id: a repeat
  // would fail the second Decode with "duplicate type received".
  ASSERT_FALSE(enc.Encode(Everything{}));
  MemorySource source(sink.bytes());
  StreamDecoder dec(&source);
  Everything out;
  Error err = dec.Decode(&out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.Bool, in.Bool);
  EXPECT_EQ(out.Int, in.Int);
  EXPECT_EQ(out.Int8, in.Int8);
  EXPECT_EQ(out.Int16, in.Int16);
  EXPECT_EQ(out.Int32, in.Int32);
  EXPECT_EQ(out.Uint, in.Uint);
  EXPECT_EQ(out.Uint8, in.Uint8);
  EXPECT_EQ(out.Uint16, in.Uint16);
  EXPECT_EQ(out.Uint32, in.Uint32);
  EXPECT_EQ(out.Float32, in.Float32);
  EXPECT_EQ(out.Float64, in.Float64);
  EXPECT_EQ(out.Complex64, in.Complex64);
  EXPECT_EQ(out.Complex128, in.Complex128);
  EXPECT_EQ(out.String, in.String);
  EXPECT_EQ(out.Bytes, in.Bytes);
  EXPECT_EQ(out.Bools, in.Bools);
  EXPECT_EQ(out.Int16s, in.Int16s);
  EXPECT_EQ(out.Uint32s, in.Uint32s);
  EXPECT_EQ(out.Floats, in.Floats);
  EXPECT_EQ(out.Complexes, in.Complexes);
  EXPECT_EQ(out.Strings, in.Strings);
  // Asserted, not just expected, because the next lines index into the vector; the checks of Ref
  // and IntRef guard their dereferences the same way.
  ASSERT_EQ(out.Inners.size(), 3u);
  EXPECT_EQ(out.Inners[0].B, "x");
  EXPECT_EQ(out.Inners[2].A, 3);
  ASSERT_TRUE(out.Ref);
  EXPECT_EQ(out.Ref->B, "ref");
  ASSERT_TRUE(out.IntRef);
  EXPECT_EQ(*out.IntRef, -9);
  EXPECT_EQ(out.Direct.B, "direct");
  EXPECT_TRUE(out.Any.empty());
  EXPECT_EQ(out.hidden, 0);  // never sent

  // The zero value comes back as zero: the slot is replaced as a whole.
  err = dec.Decode(&out);
  ASSERT_FALSE(err) << err.message();
  // Decode fills a fresh value and move-assigns it over the slot, so Ref and Strings from the
  // first message go even where the second message says nothing about them.
  EXPECT_FALSE(out.Ref);
  EXPECT_TRUE(out.Strings.empty());
  EXPECT_EQ(out.Int, 0);
}

// A value that is no record carries a zero between its type id and its content; the record bodies
// in these tests start with a field step there instead.
const std::string kInt5 = Frame(IntBytes(kIntId) + UintBytes(0) + IntBytes(5));  // a singleton int value 5

TEST(StreamDecoder, BooleanAnyNonZeroIsTrue) {
  bool b = false;
  EXPECT_EQ(DecodeText(Frame(IntBytes(kBoolId) + UintBytes(0) + UintBytes(5)), &b), "");
  EXPECT_TRUE(b);
}

TEST(StreamDecoder, Failures) {
  struct Case {
    const char* what;
    // Framed messages in order. Two cases spell a descriptor out number by number, since a
    // WireType could not hold them: 2^40 does not fit its id, and WriteTypeDescriptor writes the
    // real size of its field list as the count.
    std::string input;
    const char* error;
  };
  // 2^62 is the 4611686018427387904 of the expected texts. The 20 bytes placed after it keep the
  // message from being empty at that point, so the refusal has to come from comparing the count
  // with what is left.
  const std::string big_count = UintBytes(std::uint64_t{1} << 62);
  // In a record body each field number is a step from the previous field, starting before the
  // first one, and 0 ends the record. With the remote fields Pid and X, a leading 2 therefore goes
  // straight to X, which Args lacks, and exercises the skipping code. With Pid alone the same 2
  // lands out of bounds. UINT64_MAX counts as a step of -1. Where the body is just 0, no field is
  // sent, so the undefined type 99 behind X is reported although the value does not contain X.
  const Case cases[] = {
      {"descriptor for id 63", Frame(Desc(63, Rec("Args", {{"Pid", kIntId}}))), "stream: duplicate type received"},
      {"descriptor twice",
       Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}}))) + Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}}))),
       "stream: duplicate type received"},
      {"extra data after descriptor", Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}})) + UintBytes(0)),
       "extra data in buffer"},
      {"wrong field type", RemoteRecord({{"Pid", kStringId}}, UintBytes(1) + TextBytes("1") + UintBytes(0)),
       "stream: wrong type (int) for received field Args.Pid"},
      {"no field matched", RemoteRecord({{"Other", kIntId}}, UintBytes(0)),
       "stream: type mismatch: no fields matched compiling decoder for Args"},
      {"empty remote field name", RemoteRecord({{"", kIntId}}, UintBytes(0)),
       "stream: empty name for remote field of type Args"},
      {"unknown id", Frame(IntBytes(kRemote) + UintBytes(0)), "stream: unknown type id or corrupted data"},
      {"not a record", kInt5, "stream: type mismatch in decoder: want struct type dec.Args; got non-struct"},
      {"negative delta", RemoteRecord({{"Pid", kIntId}}, UintBytes(UINT64_MAX)),
       "stream: decode: corrupted data: negative delta"},
      {"field beyond remote fields", RemoteRecord({{"Pid", kIntId}}, UintBytes(2) + IntBytes(1)),
       "stream: bad data: field numbers out of bounds"},
      {"text longer than message", RemoteRecord({{"NameForLog", kStringId}}, UintBytes(1) + UintBytes(50) + "abc"),
       "stream: bad string slice length: 50"},
      {"narrow number out of range", RemoteRecord({{"Small", kIntId}}, UintBytes(1) + IntBytes(300) + UintBytes(0)),
       "value for \"Small\" out of range"},
      {"descriptor id out of range",
       Frame(IntBytes(-kRemote) + UintBytes(3) + UintBytes(1) + UintBytes(1) + TextBytes("Args") + UintBytes(1) +
             IntBytes(std::int64_t{1} << 40) + UintBytes(0) + UintBytes(0) + UintBytes(0)),
       "value for \"Id\" out of range"},
      {"skipped field of undefined type", RemoteRecord({{"Pid", kIntId}, {"X", 99}}, UintBytes(0)),
       "stream: bad data: undefined type <nil>"},
      {"skipped field of a descriptor without kind",
       Frame(Desc(1001, WireType{})) + RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(0)),
       "stream: bad data: ignore can't handle type <nil>"},
      {"skipped array of the wrong length",
       Frame(Desc(1001, Of(WireType::Kind::kArray, kIntId, 0, 2))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}},
                        UintBytes(2) + UintBytes(3) + IntBytes(1) + IntBytes(2) + IntBytes(3) + UintBytes(0)),
       "stream: length mismatch in ignoreArray"},
      {"skipped text too long", RemoteRecord({{"Pid", kIntId}, {"X", kStringId}}, UintBytes(2) + UintBytes(40) + "ab"),
       "stream: slice length too large"},
      {"skipped self-encoded too long",
       Frame(Desc(1001, Of(WireType::Kind::kSelfEncoded, 0))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + UintBytes(40) + "ab"),
       "stream: EncodeSelf data length too large for buffer"},
      {"skipped interface name too long",
       RemoteRecord({{"Pid", kIntId}, {"X", kInterfaceId}}, UintBytes(2) + UintBytes(40) + "ab"),
       "stream: bad interface encoding: name too large for buffer"},
      {"skipped record, negative delta",
       Frame(Desc(1001, Rec("N", {{"A", kIntId}}))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + UintBytes(UINT64_MAX)),
       "stream: ignore decode: corrupted data: negative delta"},
      // Counts beyond the message fail before anything is reserved or looped over.
      {"2^62 map entries in a short message",
       Frame(Desc(1001, Of(WireType::Kind::kMap, kIntId, kIntId))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + big_count + std::string(20, '\x02')),
       "stream: decoding map: length exceeds input size (4611686018427387904 entries)"},
      {"2^62 list elements",
       Frame(Desc(1001, Of(WireType::Kind::kList, kIntId))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + big_count + std::string(20, '\x02')),
       "stream: decoding array or slice: length exceeds input size (4611686018427387904 elements)"},
      {"descriptor claiming 2^62 fields",
       Frame(IntBytes(-kRemote) + UintBytes(3) + UintBytes(1) + UintBytes(1) + TextBytes("Args") + UintBytes(0) +
             UintBytes(1) + big_count + std::string(20, '\x01')),
       "stream: decoding array or slice: length exceeds input size (4611686018427387904 elements)"},
  };
  for (const Case& c : cases) {
    Args a;
    // A Pid that none of the inputs contains, so the check below tells an untouched slot from one
    // that was zeroed or half filled.
    a.Pid = 42;
    // Many cases define kRemote, so they cannot share a decoder: the second definition would be
    // refused as a duplicate.
    EXPECT_EQ(DecodeText(c.input, &a), c.error) << c.what;
    EXPECT_EQ(a.Pid, 42) << c.what;
  }
}

TEST(StreamDecoder, DescriptorsSurviveFailures) {
  // The first value fails; the descriptor stays and serves the next one.
  std::string in = RemoteRecord({{"Pid", kIntId}}, UintBytes(1) + Hex("FF")) +
                   Frame(IntBytes(kRemote) + UintBytes(1) + IntBytes(8) + UintBytes(0));
  MemorySource source(in);
  StreamDecoder dec(&source);
  Args a;
  // The step 1 selects Pid, then FF announces one byte of which none is left. The value is lost,
  // but its descriptor had been filed before the value was begun.
  EXPECT_EQ(dec.Decode(&a).message(), "stream: invalid uint data length 1: exceeds input size 0");
  // Uses the same decoder on purpose: the second message carries just the id kRemote and a body,
  // so it can be read only if the descriptor outlived the failure and reading resumed at the
  // message boundary.
  ASSERT_FALSE(dec.Decode(&a));
  EXPECT_EQ(a.Pid, 8);
}

}  // namespace
}  // namespace quellor::stream
