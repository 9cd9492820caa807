#include "stream/decoder.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/descriptor.h"
#include "stream/encoder.h"
#include "stream/registry.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using streamtest::Hex;
using streamtest::IntBytes;
using streamtest::UintBytes;

// Pieces of a message, as a peer writes them.
std::string T(std::string_view s) { return UintBytes(s.size()) + std::string(s); }
std::string Frame(const std::string& payload) {
  MessageBuffer b;
  b.writeBytes(payload);
  MemorySink sink;
  b.finishMessage(&sink);
  return sink.bytes();
}
std::string Desc(TypeId id, const WireType& w) {
  MessageBuffer b;
  b.PutInt(-id);
  WriteTypeDescriptor(&b, w);
  return std::string(b.payload());
}
WireType Rec(std::string name, std::vector<WireField> fields) {
  WireType w;
  w.kind = WireType::Kind::kRecord;
  w.name = std::move(name);
  w.fields = std::move(fields);
  return w;
}
WireType Of(WireType::Kind kind, TypeId elem, TypeId key = 0, std::int64_t len = 0) {
  WireType w;
  w.kind = kind;
  w.name = "remote";
  w.elem = elem;
  w.key = key;
  w.len = len;
  return w;
}

// Local records.
struct Inner {
  std::int64_t A = 0;
  std::string B;
  static const Type& StreamType() {
    static const Type t = RecordType<Inner>("test/dec", "Inner", {FieldOf<&Inner::A>("A"), FieldOf<&Inner::B>("B")});
    return t;
  }
};

struct Args {
  std::int64_t Pid = 0;
  std::int64_t Ppid = 0;
  std::string NameForLog;
  bool SortBinds = false;
  std::int8_t Small = 0;
  static const Type& StreamType() {
    static const Type t = RecordType<Args>(
        "test/dec", "Args",
        {FieldOf<&Args::Pid>("Pid"), FieldOf<&Args::Ppid>("Ppid"), FieldOf<&Args::NameForLog>("NameForLog"),
         FieldOf<&Args::SortBinds>("SortBinds"), FieldOf<&Args::Small>("Small")});
    return t;
  }
};

struct Empty {
  static const Type& StreamType() {
    static const Type t = RecordType<Empty>("test/dec", "Empty", {});
    return t;
  }
};

class Slot : public Interface {
 public:
  static const Type& StreamType() {
    static const Type t = InterfaceType<Slot>("test/dec", "Slot");
    return t;
  }
};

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
  std::int64_t hidden = 0;
  static const Type& StreamType();
};

const Type& Everything::StreamType() {
  using E = Everything;
  static const Type t = RecordType<E>(
      "test/dec", "Everything",
      {FieldOf<&E::Bool>("Bool"),       FieldOf<&E::Int>("Int"),           FieldOf<&E::Int8>("Int8"),
       FieldOf<&E::Int16>("Int16"),     FieldOf<&E::Int32>("Int32"),       FieldOf<&E::Uint>("Uint"),
       FieldOf<&E::Uint8>("Uint8"),     FieldOf<&E::Uint16>("Uint16"),     FieldOf<&E::Uint32>("Uint32"),
       FieldOf<&E::Float32>("Float32"), FieldOf<&E::Float64>("Float64"),   FieldOf<&E::Complex64>("Complex64"),
       FieldOf<&E::Complex128>("Complex128"), FieldOf<&E::String>("String"), FieldOf<&E::Bytes>("Bytes"),
       FieldOf<&E::Bools>("Bools"),     FieldOf<&E::Int16s>("Int16s"),     FieldOf<&E::Uint32s>("Uint32s"),
       FieldOf<&E::Floats>("Floats"),   FieldOf<&E::Complexes>("Complexes"), FieldOf<&E::Strings>("Strings"),
       FieldOf<&E::Inners>("Inners"),   FieldOf<&E::Ref>("Ref"),           FieldOf<&E::IntRef>("IntRef"),
       FieldOf<&E::Direct>("Direct"),   FieldOf<&E::Any>("Any"),           FieldOf<&E::hidden>("hidden")});
  return t;
}

TEST(StreamDecoder, EveryKindRoundTrips) {
  Everything in;
  in.Bool = true;
  in.Int = -5;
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
  in.Inners = {{1, "x"}, {}, {3, ""}};
  in.Ref = std::make_unique<Inner>(Inner{9, "ref"});
  in.IntRef = std::make_unique<std::int64_t>(-9);
  in.Direct = {2, "direct"};
  in.hidden = 99;

  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(in));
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
  EXPECT_FALSE(out.Ref);
  EXPECT_TRUE(out.Strings.empty());
  EXPECT_EQ(out.Int, 0);
}

// Feeds input, decodes one value of the local type, returns the error text.
template <typename T>
std::string DecodeText(const std::string& input, T* out) {
  MemorySource source(input);
  StreamDecoder dec(&source);
  return dec.Decode(out).message();
}

const std::string kInt5 = Frame(IntBytes(kIntId) + UintBytes(0) + IntBytes(5));  // a singleton int value 5

TEST(StreamDecoder, Framing) {
  struct Case {
    const char* what;
    std::string input;
    const char* first;  // the first decode's error
    bool second_ok;     // the next decode reads kInt5 (else not checked)
  };
  const Case cases[] = {
      {"count 0x80", Hex("80") + kInt5, "stream: encoded unsigned integer out of range", false},
      {"count 0xF7", Hex("F7"), "stream: encoded unsigned integer out of range", false},
      {"empty message", Hex("00") + kInt5, "EOF", true},
      {"no input", "", "EOF", false},
      {"end inside count", Hex("FE 01"), "unexpected EOF", false},
      {"end inside payload", Hex("05 04 00"), "unexpected EOF", false},
      {"count 2^33", Hex("FB 02 00 00 00 00"), "invalid message length", false},
      {"count 2^33, long form", Hex("F8 00 00 00 02 00 00 00 00"), "invalid message length", false},
      {"integer past message end", Frame(IntBytes(kIntId) + UintBytes(0) + Hex("FE 01")) + kInt5,
       "stream: invalid uint data length 2: exceeds input size 1", true},
      {"integer announcing 9 bytes", Frame(IntBytes(kIntId) + UintBytes(0) + Hex("F7")) + kInt5,
       "stream: encoded unsigned integer out of range", true},
      {"message shorter than its contents", Frame(IntBytes(kIntId)) + kInt5, "EOF", true},
      {"type id past message end", Frame(Hex("FF")) + kInt5, "unexpected EOF", true},
      {"singleton delta not 0", Frame(IntBytes(kIntId) + UintBytes(1) + IntBytes(5)) + kInt5,
       "stream: decode: corrupted data: non-zero delta for singleton", true},
      {"8 GiB claimed, then end", Hex("FB 01 FF FF FF FF") + std::string(10000, 'x'), "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    MemorySource source(c.input);
    StreamDecoder dec(&source);
    std::int64_t v = 77;
    EXPECT_EQ(dec.Decode(&v).message(), c.first) << c.what;
    EXPECT_EQ(v, 77) << c.what;  // a failed decode leaves the slot alone
    Error second = dec.Decode(&v);
    if (c.second_ok) {
      EXPECT_FALSE(second) << c.what << ": " << second.message();
      EXPECT_EQ(v, 5) << c.what;
    }
  }
}

TEST(StreamDecoder, ReadsThroughShortReads) {
  std::string big(100000, 'z');
  MemorySink sink;
  StreamEncoder enc(&sink);
  ASSERT_FALSE(enc.Encode(Inner{1, big}));
  ASSERT_FALSE(enc.Encode(Inner{2, "small"}));
  for (std::size_t chunk : {1, 7, 4096, 5000, 0}) {
    MemorySource source(sink.bytes(), chunk);
    StreamDecoder dec(&source);
    Inner a, b;
    ASSERT_FALSE(dec.Decode(&a)) << chunk;
    ASSERT_FALSE(dec.Decode(&b)) << chunk;
    EXPECT_EQ(a.B, big);
    EXPECT_EQ(b.B, "small");
    EXPECT_FALSE(dec.InputEnded());
    EXPECT_EQ(dec.Decode(&a).message(), "EOF");
    EXPECT_TRUE(dec.InputEnded());
  }
}

// A source whose reads fail after it has served its bytes.
class FailingSource : public Source {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    if (served_) return SystemError("read", "standard input", EIO);
    served_ = true;
    return data_.copy(reinterpret_cast<char*>(buf), n);
  }

 private:
  std::string data_;
  bool served_ = false;
};

// The code tells a clean end between messages from input that breaks off or
// is malformed; a failed read keeps its own error, for every later decode too.
TEST(StreamDecoder, ErrorCodes) {
  std::int64_t v;
  MemorySource clean(kInt5);
  StreamDecoder dec(&clean);
  ASSERT_FALSE(dec.Decode(&v));
  Error end = dec.Decode(&v);
  EXPECT_EQ(end.code(), ErrorCode::kEndOfInput);
  EXPECT_EQ(end.message(), "EOF");

  struct Case {
    const char* what;
    std::string input;
  };
  const Case malformed[] = {
      {"end inside a count", Hex("FE 01")},
      {"end inside a payload", Hex("05 04 00")},
      {"message shorter than its contents", Frame(IntBytes(kIntId))},
      {"count announcing 9 bytes", Hex("80")},
  };
  for (const Case& c : malformed) {
    MemorySource source(c.input);
    StreamDecoder bad(&source);
    EXPECT_EQ(bad.Decode(&v).code(), ErrorCode::kInvalid) << c.what;
  }

  FailingSource failing(kInt5 + Hex("05 04"));
  StreamDecoder broken(&failing);
  ASSERT_FALSE(broken.Decode(&v));
  for (int i = 0; i < 2; ++i) {
    Error err = broken.Decode(&v);
    EXPECT_EQ(err.code(), ErrorCode::kIo);
    EXPECT_EQ(err.errnum(), EIO);
    EXPECT_EQ(err.message(), "read standard input: Input/output error");
    EXPECT_TRUE(broken.InputEnded());
  }
}

TEST(StreamDecoder, BooleanAnyNonZeroIsTrue) {
  bool b = false;
  EXPECT_EQ(DecodeText(Frame(IntBytes(kBoolId) + UintBytes(0) + UintBytes(5)), &b), "");
  EXPECT_TRUE(b);
}

// The peer's ids: far above the ids this test process hands out itself.
const TypeId kRemote = 1000;

// A remote record of fields, then one value message of it with body.
std::string RemoteRecord(std::vector<WireField> fields, const std::string& body, std::string name = "Args") {
  return Frame(Desc(kRemote, Rec(std::move(name), std::move(fields)))) + Frame(IntBytes(kRemote) + body);
}

TEST(StreamDecoder, FieldsMatchByName) {
  // Remote order differs; Extra has no local field; Small is missing remotely.
  std::string in = RemoteRecord({{"SortBinds", kBoolId}, {"Extra", kStringId}, {"Pid", kIntId}},
                                UintBytes(1) + UintBytes(1) + UintBytes(1) + T("skip me") + UintBytes(1) + IntBytes(1234) + UintBytes(0));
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

TEST(StreamDecoder, SkipsExtraFieldsOfEveryKind) {
  const TypeId kList = 1001, kMap = 1002, kNested = 1003, kArray = 1004, kSelf = 1005, kIfaceRec = 1006,
               kIfaceList = 1007;
  std::string descriptors = Frame(Desc(kList, Of(WireType::Kind::kList, kStringId))) +
                            Frame(Desc(kMap, Of(WireType::Kind::kMap, kIntId, kStringId))) +
                            Frame(Desc(kNested, Rec("Nested", {{"X", kIntId}, {"L", kList}}))) +
                            Frame(Desc(kArray, Of(WireType::Kind::kArray, kFloatId, 0, 3))) +
                            Frame(Desc(kSelf, Of(WireType::Kind::kTextMarshalled, 0))) +
                            Frame(Desc(kIfaceList, Of(WireType::Kind::kList, kInterfaceId)));
  std::vector<WireField> fields = {{"N", kIntId},     {"F", kFloatId},    {"C", kComplexId}, {"S", kStringId},
                                   {"By", kBytesId},  {"L", kList},       {"M", kMap},       {"R", kNested},
                                   {"A", kArray},     {"T", kSelf},       {"K", kIfaceList},  {"I", kInterfaceId},
                                   {"J", kInterfaceId},
                                   {"Pid", kIntId}};
  std::string body = UintBytes(1) + IntBytes(-7) +                                          // N
                     UintBytes(1) + UintBytes(0x40) +                                        // F: 2.0
                     UintBytes(1) + UintBytes(0x40) + UintBytes(0) +                                 // C
                     UintBytes(1) + T("text") +                                      // S
                     UintBytes(1) + T("\x01\x02") +                                  // By
                     UintBytes(1) + UintBytes(2) + T("a") + T("bc") +                        // L
                     UintBytes(1) + UintBytes(2) + T("one") + IntBytes(1) + T("two") + IntBytes(2) +       // M: text keys, int values
                     UintBytes(1) + UintBytes(1) + IntBytes(3) + UintBytes(1) + UintBytes(1) + T("x") + UintBytes(0) +      // R: nested record with a list
                     UintBytes(1) + UintBytes(3) + UintBytes(0) + UintBytes(0x40) + UintBytes(0) +                   // A
                     UintBytes(1) + T("self") +                                      // T
                     UintBytes(1) + UintBytes(2) + UintBytes(0) + UintBytes(0) +                             // K: two absent values
                     UintBytes(1) + T("int") + IntBytes(kIntId) + UintBytes(2) + UintBytes(0) + IntBytes(9);       // I: an int under its name
  // J: an interface value whose record descriptor travels in the message,
  // the rest of the record following in the next message.
  std::string first = Desc(kRemote, Rec("Args", fields)) ;
  std::string value1 = IntBytes(kRemote) + body + UintBytes(1) + T("int") + IntBytes(-kIfaceRec);
  MessageBuffer d;
  WriteTypeDescriptor(&d, Rec("Rec", {{"Q", kIntId}}));
  value1 += std::string(d.payload());
  std::string value2 = IntBytes(kIfaceRec) + UintBytes(3) + UintBytes(1) + IntBytes(4) + UintBytes(0) + UintBytes(1) + IntBytes(4321) + UintBytes(0);
  std::string in = descriptors + Frame(first) + Frame(value1) + Frame(value2);
  Args a;
  EXPECT_EQ(DecodeText(in, &a), "");
  EXPECT_EQ(a.Pid, 4321);
}

TEST(StreamDecoder, Failures) {
  struct Case {
    const char* what;
    std::string input;
    const char* error;
  };
  const std::string big_count = UintBytes(std::uint64_t{1} << 62);
  const Case cases[] = {
      {"descriptor for id 63", Frame(Desc(63, Rec("Args", {{"Pid", kIntId}}))), "stream: duplicate type received"},
      {"descriptor twice",
       Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}}))) + Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}}))),
       "stream: duplicate type received"},
      {"extra data after descriptor", Frame(Desc(kRemote, Rec("Args", {{"Pid", kIntId}})) + UintBytes(0)),
       "extra data in buffer"},
      {"wrong field type", RemoteRecord({{"Pid", kStringId}}, UintBytes(1) + T("1") + UintBytes(0)),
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
       Frame(IntBytes(-kRemote) + UintBytes(3) + UintBytes(1) + UintBytes(1) + T("Args") + UintBytes(1) + IntBytes(std::int64_t{1} << 40) + UintBytes(0) + UintBytes(0) + UintBytes(0)),
       "value for \"Id\" out of range"},
      {"skipped field of undefined type", RemoteRecord({{"Pid", kIntId}, {"X", 99}}, UintBytes(0)),
       "stream: bad data: undefined type <nil>"},
      {"skipped field of a descriptor without kind",
       Frame(Desc(1001, WireType{})) + RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(0)),
       "stream: bad data: ignore can't handle type <nil>"},
      {"skipped array of the wrong length",
       Frame(Desc(1001, Of(WireType::Kind::kArray, kIntId, 0, 2))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + UintBytes(3) + IntBytes(1) + IntBytes(2) + IntBytes(3) + UintBytes(0)),
       "stream: length mismatch in ignoreArray"},
      {"skipped text too long", RemoteRecord({{"Pid", kIntId}, {"X", kStringId}}, UintBytes(2) + UintBytes(40) + "ab"),
       "stream: slice length too large"},
      {"skipped self-encoded too long",
       Frame(Desc(1001, Of(WireType::Kind::kSelfEncoded, 0))) +
           RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + UintBytes(40) + "ab"),
       "stream: EncodeSelf data length too large for buffer"},
      {"skipped interface name too long", RemoteRecord({{"Pid", kIntId}, {"X", kInterfaceId}}, UintBytes(2) + UintBytes(40) + "ab"),
       "stream: bad interface encoding: name too large for buffer"},
      {"skipped record, negative delta",
       Frame(Desc(1001, Rec("N", {{"A", kIntId}}))) + RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(2) + UintBytes(UINT64_MAX)),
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
       Frame(IntBytes(-kRemote) + UintBytes(3) + UintBytes(1) + UintBytes(1) + T("Args") + UintBytes(0) + UintBytes(1) + big_count + std::string(20, '\x01')),
       "stream: decoding array or slice: length exceeds input size (4611686018427387904 elements)"},
  };
  for (const Case& c : cases) {
    Args a;
    a.Pid = 42;
    EXPECT_EQ(DecodeText(c.input, &a), c.error) << c.what;
    EXPECT_EQ(a.Pid, 42) << c.what;
  }
}

TEST(StreamDecoder, EmptyRecordAcceptsAnyRecord) {
  Empty e;
  EXPECT_EQ(DecodeText(RemoteRecord({{"Whatever", kIntId}, {"More", kStringId}}, UintBytes(1) + IntBytes(1) + UintBytes(1) + T("x") + UintBytes(0)),
                       &e),
            "");
}

TEST(StreamDecoder, DescriptorsSurviveFailures) {
  // The first value fails; the descriptor stays and serves the next one.
  std::string in = RemoteRecord({{"Pid", kIntId}}, UintBytes(1) + Hex("FF")) + Frame(IntBytes(kRemote) + UintBytes(1) + IntBytes(8) + UintBytes(0));
  MemorySource source(in);
  StreamDecoder dec(&source);
  Args a;
  EXPECT_EQ(dec.Decode(&a).message(), "stream: invalid uint data length 1: exceeds input size 0");
  ASSERT_FALSE(dec.Decode(&a));
  EXPECT_EQ(a.Pid, 8);
}

// Interface slots.
class InterfaceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(RegisterType(Args::StreamType()));
    ASSERT_FALSE(RegisterName(std::string(1024, 'n'), Inner::StreamType()));
    ASSERT_FALSE(RegisterName("test/dec.Empty", Empty::StreamType()));
  }
  static std::string Value(std::string_view name, const std::string& rest) {
    return IntBytes(kInterfaceId) + UintBytes(0) + T(name) + rest;
  }
};

TEST_F(InterfaceTest, Values) {
  const std::string args_desc = Desc(kRemote, Rec("Args", {{"Pid", kIntId}}));
  Slot slot;
  // A registered record, its descriptor travelling behind the name.
  ASSERT_EQ(DecodeText(Frame(Value("test/dec.Args", args_desc)) + Frame(IntBytes(kRemote) + UintBytes(3) + UintBytes(1) + IntBytes(12) + UintBytes(0)), &slot),
            "");
  ASSERT_NE(slot.As<Args>(), nullptr);
  EXPECT_EQ(slot.As<Args>()->Pid, 12);
  // An int under its registered name.
  ASSERT_EQ(DecodeText(Frame(Value("int", IntBytes(kIntId) + UintBytes(2) + UintBytes(0) + IntBytes(-3))), &slot), "");
  ASSERT_NE(slot.As<std::int64_t>(), nullptr);
  EXPECT_EQ(slot.type()->name, "int");
  EXPECT_EQ(*slot.As<std::int64_t>(), -3);
  // A list of texts under "[]string".
  ASSERT_EQ(DecodeText(Frame(Value("[]string", IntBytes(kStringId) + UintBytes(0))), &slot),
            "stream: decoding into local type []string, received remote type string");
  // The absent value.
  ASSERT_EQ(DecodeText(Hex("03 10 00 00"), &slot), "");
  EXPECT_TRUE(slot.empty());
  // A name of exactly 1024 bytes is looked up.
  ASSERT_EQ(DecodeText(Frame(Value(std::string(1024, 'n'),
                                   Desc(1001, Rec("Inner", {{"B", kStringId}})))) +
                           Frame(IntBytes(1001) + UintBytes(4) + UintBytes(1) + T("ok") + UintBytes(0)),
                       &slot),
            "");
  ASSERT_NE(slot.As<Inner>(), nullptr);
  EXPECT_EQ(slot.As<Inner>()->B, "ok");
}

TEST_F(InterfaceTest, Failures) {
  struct Case {
    const char* what;
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"name not registered", Frame(Value("nope", IntBytes(kIntId) + UintBytes(2) + UintBytes(0) + IntBytes(1))),
       "stream: name not registered for interface: \"nope\""},
      {"name of 1025 bytes", Frame(Value(std::string(1025, 'n'), "")),
       "stream: name too long (1025 bytes): \"nnnnnnnnnnnnnnnnnnnn\"..."},
      {"name past the message", Frame(IntBytes(kInterfaceId) + UintBytes(0) + UintBytes(10) + "abc"),
       "stream: invalid type name length 10: exceeds input size"},
      {"name over 2^31", Frame(IntBytes(kInterfaceId) + UintBytes(0) + UintBytes((std::uint64_t{1} << 31) + 1)),
       "stream: invalid type name length 2147483649"},
      {"plain record instead of an interface", RemoteRecord({{"Pid", kIntId}}, UintBytes(1) + IntBytes(1) + UintBytes(0)),
       "stream: local interface type *dec.Slot can only be decoded from remote interface type; received concrete "
       "type Args"},
      {"a remote record carrying no field that matches",
       Frame(Value("test/dec.Args", Desc(kRemote, Rec("Args", {{"Other", kIntId}})))) + Frame(IntBytes(kRemote) + UintBytes(1) + UintBytes(0)),
       "stream: type mismatch: no fields matched compiling decoder for Args"},
      {"wrong concrete type for the name", Frame(Value("int", IntBytes(kStringId) + UintBytes(2) + UintBytes(0) + T("x"))),
       "stream: decoding into local type int, received remote type string"},
  };
  for (const Case& c : cases) {
    Slot slot;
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
      static const Type t = RecordType<Answer>(
          "test/dec", "Answer", {FieldOf<&Answer::Version>("Version"), FieldOf<&Answer::BuildVersion>("BuildVersion")});
      return t;
    }
  };
  TypeId id = TableId(Answer::StreamType());
  Slot slot;
  EXPECT_EQ(DecodeText(Frame(IntBytes(id) + UintBytes(0)), &slot),
            "stream: local interface type *dec.Slot can only be decoded from remote interface type; received concrete "
            "type Answer = struct { Version string; BuildVersion string; }");
}

TEST(StreamDecoder, NestingIsBounded) {
  // A list type whose elements are lists of the same type, nested 300 deep.
  std::string body;
  for (int i = 0; i < 300; ++i) body += UintBytes(1);
  body += UintBytes(0);
  std::string in = Frame(Desc(1001, Of(WireType::Kind::kList, 1001))) +
                   RemoteRecord({{"Pid", kIntId}, {"X", 1001}}, UintBytes(1) + IntBytes(1) + UintBytes(1) + body + UintBytes(0));
  Args a;
  EXPECT_EQ(DecodeText(in, &a), "stream: values nested deeper than 100 levels");

  // A chain of 300 distinct list types.
  std::string chain;
  for (TypeId id = 2000; id < 2300; ++id) chain += Frame(Desc(id, Of(WireType::Kind::kList, id + 1)));
  chain += Frame(Desc(2300, Of(WireType::Kind::kList, kIntId)));
  in = chain + RemoteRecord({{"Pid", kIntId}, {"X", 2000}}, UintBytes(1) + IntBytes(1) + UintBytes(0));
  EXPECT_EQ(DecodeText(in, &a), "stream: types nested deeper than 100 levels");
}

}  // namespace
}  // namespace quellor::stream
