// Helpers shared by the tests of the value stream and its users: what a peer
// writes, piece by piece, and local records to decode it into.
#ifndef QUELLOR_STREAM_STREAM_TESTING_H_
#define QUELLOR_STREAM_STREAM_TESTING_H_

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "stream/coding.h"
#include "stream/decoder.h"
#include "stream/descriptor.h"
#include "stream/framing.h"
#include "stream/io.h"
#include "stream/type.h"
#include "stream/wire.h"

namespace quellor::stream::testing {

// The bytes written as hexadecimal pairs, blanks ignored: Hex("FF 80").
inline std::string Hex(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(HexDigitValue(c));
    if (++digits == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// The bytes as upper-case hexadecimal pairs, each followed by a blank.
inline std::string HexText(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  return out;
}

// The encoding of one value by put, and of integers and texts in particular.
template <typename T>
std::string Encoded(void (*put)(std::string*, T), T value) {
  std::string out;
  put(&out, value);
  return out;
}
inline std::string UintBytes(std::uint64_t x) { return Encoded(stream::PutUint, x); }
inline std::string IntBytes(std::int64_t x) { return Encoded(stream::PutInt, x); }
inline std::string TextBytes(std::string_view s) { return Encoded(stream::PutLengthPrefixed, s); }

// A payload framed as one message: its count, then the payload.
inline std::string Frame(std::string_view payload) {
  stream::MessageBuffer b;
  b.writeBytes(payload);
  stream::MemorySink sink;
  (void)b.finishMessage(&sink);
  return sink.bytes();
}

// The payload of a descriptor message for id.
inline std::string Desc(stream::TypeId id, const stream::WireType& w) {
  stream::MessageBuffer b;
  b.PutInt(-id);
  stream::WriteTypeDescriptor(&b, w);
  return std::string(b.payload());
}

// Descriptor contents: a record of fields, and another kind.
inline stream::WireType Rec(std::string name, std::vector<stream::WireField> fields) {
  stream::WireType w;
  w.kind = stream::WireType::Kind::kRecord;
  w.name = std::move(name);
  w.fields = std::move(fields);
  return w;
}
inline stream::WireType Of(stream::WireType::Kind kind, stream::TypeId elem, stream::TypeId key = 0,
                           std::int64_t len = 0) {
  stream::WireType w;
  w.kind = kind;
  w.name = "remote";
  w.elem = elem;
  w.key = key;
  w.len = len;
  return w;
}

// The peer's ids: far above the ids a test process hands out itself.
inline constexpr stream::TypeId kRemote = 1000;

// A remote record of fields under kRemote: its descriptor message, then one
// value message of it with body.
inline std::string RemoteRecord(std::vector<stream::WireField> fields, const std::string& body,
                                std::string name = "Args") {
  return Frame(Desc(kRemote, Rec(std::move(name), std::move(fields)))) + Frame(IntBytes(kRemote) + body);
}

// Feeds input to a fresh decoder, decodes one value into out, returns the
// error text.
template <typename T>
std::string DecodeText(const std::string& input, T* out) {
  stream::MemorySource source(input);
  stream::StreamDecoder dec(&source);
  return dec.Decode(out).message();
}

// Local records and an interface slot, of the package "test/dec".
struct Inner {
  std::int64_t A = 0;
  std::string B;
  static const stream::Type& StreamType() {
    static const stream::Type t = stream::RecordType<Inner>(
        "test/dec", "Inner", {stream::FieldOf<&Inner::A>("A"), stream::FieldOf<&Inner::B>("B")});
    return t;
  }
};

struct Args {
  std::int64_t Pid = 0;
  std::int64_t Ppid = 0;
  std::string NameForLog;
  bool SortBinds = false;
  std::int8_t Small = 0;
  static const stream::Type& StreamType() {
    static const stream::Type t = stream::RecordType<Args>(
        "test/dec", "Args",
        {stream::FieldOf<&Args::Pid>("Pid"), stream::FieldOf<&Args::Ppid>("Ppid"),
         stream::FieldOf<&Args::NameForLog>("NameForLog"), stream::FieldOf<&Args::SortBinds>("SortBinds"),
         stream::FieldOf<&Args::Small>("Small")});
    return t;
  }
};

struct Empty {
  static const stream::Type& StreamType() {
    static const stream::Type t = stream::RecordType<Empty>("test/dec", "Empty", {});
    return t;
  }
};

class Slot : public stream::Interface {
 public:
  static const stream::Type& StreamType() {
    static const stream::Type t = stream::InterfaceType<Slot>("test/dec", "Slot");
    return t;
  }
};

}  // namespace quellor::stream::testing

#endif  // QUELLOR_STREAM_STREAM_TESTING_H_
