// Messages on the stream: framing on writing, and what reading makes of
// counts, payloads and the input's end.
#include "stream/framing.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using testing::Frame;
using testing::Hex;
using testing::Inner;
using testing::IntBytes;
using testing::UintBytes;

// MemorySink keeps each write as a separate piece, so two pieces for two messages show that count
// and payload went out together.
TEST(MessageBuffer, FramesEachMessageInOneWrite) {
  MemorySink sink;
  MessageBuffer b;
  b.writeBytes(std::string(3, 'x'));
  ASSERT_FALSE(b.finishMessage(&sink));
  b.writeBytes(std::string(200, 'y'));  // the buffer is reused, empty again
  ASSERT_FALSE(b.finishMessage(&sink));
  ASSERT_EQ(sink.writes().size(), 2u);
  EXPECT_EQ(sink.writes()[0], "\x03xxx");
  // A count of 3 is the single byte 03. 200 is written as FF, which announces one byte, and then
  // C8, the value itself.
  EXPECT_EQ(sink.writes()[1], Hex("FF C8") + std::string(200, 'y'));
}

// Inside the frame come the type id, a delta that has to be 0 for a singleton, and the value. The
// case with delta 1 below shows the refusal.
const std::string kInt5 = Frame(IntBytes(kIntId) + UintBytes(0) + IntBytes(5));  // a singleton int value 5

TEST(StreamDecoder, Framing) {
  struct Case {
    const char* what;
    std::string input;
    const char* first;  // the first decode's error
    bool second_ok;     // the next decode reads kInt5 (else not checked)
  };
  // A first byte from 0x80 up announces 256 minus itself bytes, highest first: FB announces five,
  // and 80 and F7 more than the eight an integer can have. 02 00 00 00 00 is 2^33, the lowest
  // count refused; 01 FF FF FF FF is one less, so it passes the limit and fails only when the
  // input ends. second_ok is set where the failure lies inside a complete message, because the
  // next one then starts at a known place.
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
    // 77 is neither 0 nor the 5 in kInt5, so a slot that was cleared or stored to would show.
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
  // One byte per read splits everything that can be split, 7 puts the breaks at uneven places,
  // 4096 is the size of the read-ahead buffer, 5000 is more than it, and 0 sets no limit.
  for (std::size_t chunk : {1, 7, 4096, 5000, 0}) {
    MemorySource source(sink.bytes(), chunk);
    StreamDecoder dec(&source);
    Inner a, b;
    ASSERT_FALSE(dec.Decode(&a)) << chunk;
    ASSERT_FALSE(dec.Decode(&b)) << chunk;
    EXPECT_EQ(a.B, big);
    EXPECT_EQ(b.B, "small");
    // Both values are out, but a source reports its end only by a read that returns 0. It takes
    // one more Decode, which fails with EOF, before InputEnded turns true.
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
    // Bytes beyond n are lost, since later reads fail, so data has to fit into the first read.
    // copy returns the number of bytes it copied.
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
  // The third input gives the text "EOF", the same as a clean end does, so here the code alone
  // tells the two apart.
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

  // The first read delivers everything: a whole message, then a count of 5 with one of its payload
  // bytes. The second Decode needs more and meets the failing read, so EIO has to come out, not
  // "unexpected EOF".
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

}  // namespace
}  // namespace quellor::stream
