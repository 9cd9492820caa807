// Messages on the stream: framing on writing.
#include "stream/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/stream_testing.h"

namespace quellor::stream {
namespace {

using streamtest::Hex;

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

}  // namespace
}  // namespace quellor::stream
