/*
 * Checks that type descriptors survive writing and reading, that their bytes match the wire form,
 * and that malformed or excessive ones are refused with fixed error texts. Written yields a bare
 * payload, and ReadBack frames such a payload and reads it as one message, so a test can alter the
 * bytes in between. The last test goes through StreamDecoder instead, because the bounds on
 * received types add up over a whole stream.
 */
#include "stream/descriptor.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "stream/decoder.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Desc;
using testing::Frame;
using testing::Hex;
using testing::HexText;
using testing::Inner;
using testing::IntBytes;
using testing::Of;
using testing::Rec;
using testing::UintBytes;

// Reads one descriptor from the payload of one message.
Error ReadBack(const std::string& payload, WireType* w) {
  MemorySource source(Frame(payload));
  MessageReader in(&source);
  in.StartOperation();
  DescriptionRoom room{kMaxReceivedBytes};
  // Leftover bytes are looked for only after a successful read, so a read error is reported as it
  // is; without this test a reader that stops early would pass.
  if (in.nextMessage() && ReadTypeDescriptor(&in, w, &room) && in.remaining() != 0) {
    in.Fail(Error("bytes left after the descriptor"));
  }
  return in.TakeError();
}

std::string Written(const WireType& w) {
  MessageBuffer b;
  WriteTypeDescriptor(&b, w);
  return std::string(b.payload());
}

WireType WithId(WireType w, TypeId id) {
  w.id = id;
  return w;
}

TEST(TypeDescriptor, RoundTrip) {
  const WireType cases[] = {
      WithId(Rec("GetVersionResponse", {{"Version", kStringId}, {"BuildVersion", kStringId}}), 65),
      Rec("Nested", {{"Self", 70}, {"Far", std::numeric_limits<TypeId>::max()}, {"Low", -5}}),
      Rec("Empty", {}),
      WithId(Of(WireType::Kind::kList, kStringId), 66),
      Of(WireType::Kind::kArray, kFloatId, 0, 3),
      Of(WireType::Kind::kArray, kIntId, 0, -1),
      Of(WireType::Kind::kMap, kIntId, kStringId),
      Of(WireType::Kind::kSelfEncoded, 0),
      Of(WireType::Kind::kByteMarshalled, 0),
      WithId(Of(WireType::Kind::kTextMarshalled, 0), std::numeric_limits<TypeId>::min()),
      WireType{},  // no kind at all
  };
  for (const WireType& w : cases) {
    WireType back;
    Error err = ReadBack(Written(w), &back);
    ASSERT_FALSE(err) << w.name << ": " << err.message();
    EXPECT_EQ(back.kind, w.kind) << w.name;
    EXPECT_EQ(back.name, w.kind == WireType::Kind::kNone ? "" : w.name);
    EXPECT_EQ(back.id, w.id) << w.name;
    EXPECT_EQ(back.elem, w.elem) << w.name;
    EXPECT_EQ(back.key, w.key) << w.name;
    EXPECT_EQ(back.len, w.len) << w.name;
    // Has to end the test on a mismatch, since the loop below indexes back.fields by the size of
    // w.fields.
    ASSERT_EQ(back.fields.size(), w.fields.size()) << w.name;
    for (std::size_t i = 0; i < w.fields.size(); ++i) {
      EXPECT_EQ(back.fields[i].name, w.fields[i].name) << w.name;
      EXPECT_EQ(back.fields[i].id, w.fields[i].id) << w.name;
    }
  }
}

// FF 81 is -65, the negative id that opens a descriptor message: 64 * 2 + 1 = 129. 03 selects
// field 2, the record kind, counted from -1; 12 is the name length 18, and FF 82 is the id 65,
// doubled to 130.
TEST(TypeDescriptor, RecordForm) {
  // The answer record's descriptor as the peer receives it, id 65.
  EXPECT_EQ(
      HexText(Desc(65, WithId(Rec("GetVersionResponse", {{"Version", kStringId}, {"BuildVersion", kStringId}}), 65))),
      HexText(Hex("FF 81 03 01 01 12 47 65 74 56 65 72 73 69 6F 6E 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 02 01 07 "
                  "56 65 72 73 69 6F 6E 01 0C 00 01 0C 42 75 69 6C 64 56 65 72 73 69 6F 6E 01 0C 00 00 00")));
  // Zero parts are left out: a nameless list of element 0 is its kind and
  // the empty CommonPart.
  EXPECT_EQ(HexText(Written(Of(WireType::Kind::kList, 0))), HexText(Hex("02 01 01 06 72 65 6D 6F 74 65 00 00 00")));
  // 02 selects field 1, the list; 01 opens its common part, and the three zeros close the common
  // part, the list and the descriptor.
  WireType nameless = Of(WireType::Kind::kList, 0);
  nameless.name.clear();
  EXPECT_EQ(HexText(Written(nameless)), HexText(Hex("02 01 00 00 00")));
}

TEST(TypeDescriptor, FirstKindPresentCounts) {
  std::string two_kinds = Written(WithId(Of(WireType::Kind::kList, kIntId), 70));
  two_kinds.pop_back();  // the TypeDescriptor's terminator: another kind follows
  // Written alone gives the record kind delta 3, counted from -1. Behind the list, field 1, that
  // delta would be wrong, so the first byte is replaced and the rest kept, final terminator
  // included.
  std::string record = Written(Rec("R", {{"A", kIntId}}));
  two_kinds += Hex("01") + record.substr(1);  // the record kind is field 2: delta 1 from the list
  WireType back;
  // ReadBack also fails on leftover bytes, so success here shows that the second kind was consumed
  // although nothing of it was kept.
  ASSERT_FALSE(ReadBack(two_kinds, &back));
  EXPECT_EQ(back.kind, WireType::Kind::kList);
  EXPECT_EQ(back.id, 70);
  EXPECT_TRUE(back.fields.empty());
}

TEST(TypeDescriptor, Failures) {
  struct Case {
    const char* what;
    std::string payload;
    const char* error;
  };
  // Delta 8 from -1 gives field 7, one past the last kind. FB announces five bytes holding 2^32,
  // which halves to the id 2^31, one above the largest 32-bit value. FF 20 claims 32 fields with
  // three bytes left, and FE claims two bytes where one remains.
  const Case cases[] = {
      {"kind beyond the seven", Hex("08 00"), "stream: bad data: field numbers out of bounds"},
      {"id beyond 32 bits", Hex("02 01 02 FB 01 00 00 00 00"), "value for \"Id\" out of range"},
      {"name past the message", Hex("02 01 01 09 61"), "stream: bad string slice length: 9"},
      {"field list longer than the message", Hex("03 02 FF 20 01 01 00"),
       "stream: decoding array or slice: length exceeds input size (32 elements)"},
      {"integer past the message", Hex("02 01 02 FE 01"), "stream: invalid uint data length 2: exceeds input size 1"},
  };
  for (const Case& c : cases) {
    WireType back;
    Error err = ReadBack(c.payload, &back);
    EXPECT_EQ(err.message(), c.error) << c.what;
    EXPECT_EQ(err.code(), ErrorCode::kInvalid) << c.what;
  }
}

// What a stream may teach the decoder is bounded. Past a bound a descriptor
// is refused (and refused again when it comes back: nothing of it was
// filed), while the types received before stay in use.
TEST(ReceivedTypes, BoundsRefuseFurtherDescriptorsAndKeepTheKnownOnes) {
  const std::string known = Frame(Desc(70, Rec("Inner", {{"A", kIntId}})));
  const std::string value = Frame(IntBytes(70) + UintBytes(1) + IntBytes(5) + Hex("00"));
  auto list = [](TypeId id, std::size_t name_bytes) {
    WireType w = Of(WireType::Kind::kList, kIntId);
    w.name.assign(name_bytes, 'n');
    return Frame(Desc(id, w));
  };
  std::string up_to_the_count;  // with known, exactly as many types as allowed
  // Ids 71 to 1093 are 1023 types, and the known type 70 makes 1024.
  for (TypeId id = 71; id < 70 + static_cast<TypeId>(kMaxReceivedTypes); ++id) up_to_the_count += list(id, 1);
  // Field entries of one byte each on the wire, many times that once read.
  const std::string wide =
      Frame(Desc(5000, Rec("Wide", std::vector<WireField>(kMaxReceivedBytes / sizeof(WireField) + 1))));
  const std::string too_large = "stream: type descriptions too large (limit 1048576 bytes)";
  struct Case {
    const char* what;
    std::string accepted;
    std::string refused;
    std::string error;
  };
  // Three names of 349525 bytes add up to 1048575, one below the limit, so the last case also
  // needs something besides these names to be counted.
  const Case cases[] = {
      {"one type too many", up_to_the_count, list(5000, 1), "stream: too many types received (limit 1024)"},
      {"a long name", "", list(5000, kMaxReceivedBytes), too_large},
      {"many field entries", "", wide, too_large},
      {"descriptions adding up", list(5000, kMaxReceivedBytes / 3) + list(5001, kMaxReceivedBytes / 3),
       list(5002, kMaxReceivedBytes / 3), too_large},
  };
  for (const Case& c : cases) {
    // Even decodes each meet a good value and odd ones a refused descriptor, which is why the loop
    // below tests i % 2.
    MemorySource source(known + value + c.accepted + c.refused + value + c.refused + value);
    StreamDecoder dec(&source);
    for (int i = 0; i < 5; ++i) {
      Inner got;
      Error err = dec.Decode(&got);
      if (i % 2 == 1) {
        EXPECT_EQ(err.message(), c.error) << c.what << ", decode " << i;
        EXPECT_EQ(err.code(), ErrorCode::kInvalid) << c.what;
      } else {
        EXPECT_FALSE(err) << c.what << ", decode " << i << ": " << err.message();
        EXPECT_EQ(got.A, 5) << c.what << ", decode " << i;
      }
    }
    // A clean end here shows that each refusal consumed just its own message.
    Inner rest;
    EXPECT_EQ(dec.Decode(&rest).code(), ErrorCode::kEndOfInput) << c.what;
    EXPECT_EQ(dec.RefusedTypes(), 2u) << c.what;
  }
}

}  // namespace
}  // namespace quellor::stream
