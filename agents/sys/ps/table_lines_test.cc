#include "agents/sys/ps/table_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/os/os.h"

namespace quellor::ps {
namespace {

// n lines of exactly width bytes each, line feed included, numbered from
// first.
std::string Lines(int first, int n, std::size_t width) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  return out;
}

// The kernel hands a table over one read at a time; a read that returns less
// than a page minus the longest row ended its walk, and the reader asks no
// further. Each packet of a sequenced-packet socket is one read, so the
// pieces arrive exactly as written.
TEST(LineReaderTest, AShortReadEndsTheFile) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  os::UniqueFd reader_end(sv[0]);
  os::UniqueFd writer_end(sv[1]);
  const std::string full = Lines(0, 56, 64);                  // 3584 bytes: not short, read on
  const std::string last = Lines(56, 55, 64) + "tail 111\n";  // 3529 bytes: short, the end
  const std::string after = "never read\n";
  ASSERT_EQ(full.size(), 3584u);
  ASSERT_LT(last.size(), 3584u);
  for (const std::string* piece : {&full, &last, &after}) {
    ASSERT_EQ(::write(writer_end.get(), piece->data(), piece->size()), static_cast<ssize_t>(piece->size()));
  }
  writer_end.reset();

  LineReader reader(reader_end.get());
  std::string got;
  std::string_view line;
  LineReader::Status status;
  while ((status = reader.Next(&line)) == LineReader::Status::kLine) got += line;
  EXPECT_EQ(status, LineReader::Status::kLast);
  EXPECT_EQ(line, "");
  EXPECT_EQ(got, full + last);
  // The piece after the short read is still unread.
  char buf[64];
  ASSERT_EQ(::recv(reader_end.get(), buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(after.size()));
  EXPECT_EQ(std::string(buf, after.size()), after);
}

}  // namespace
}  // namespace quellor::ps
