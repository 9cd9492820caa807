#include "core/os/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/os/temp_dir_testing.h"

namespace quellor::os {
namespace {

// The descriptors this process holds.
std::size_t OpenDescriptors() {
  std::vector<std::string> names;
  EXPECT_FALSE(ListDir("/proc/self/fd", &names));
  return names.size();
}

// Sends bytes on sock with count descriptors of file beside them.
void SendWith(int sock, const std::string& bytes, int file, std::size_t count) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<int> fds(count, file);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
  if (count > 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
  }
  ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(bytes.size()));
}

// Every way a message can come: whole or cut, with no descriptor, some, one
// too many or far too many, and descriptors where none is expected. Each
// descriptor taken is the file sent, closes on exec, and closes with the
// record: nothing stays open after any case.
TEST(ReceiveMessageTest, TakesWhatFitsAndSaysWhatDidNot) {
  testing::TempDir dir;
  UniqueFd file(::open(dir.WriteFile("f", "x").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  struct stat sent {};
  ASSERT_EQ(::fstat(file.get(), &sent), 0);
  struct Case {
    const char* what;
    std::size_t bytes;  // sent; the buffer holds 64
    std::size_t fds_sent;
    std::size_t max_fds;
    std::size_t bytes_got;
    std::size_t fds_got;
    bool cut;
    bool too_many_fds;
  };
  const Case cases[] = {
      {"bytes only", 10, 0, 3, 10, 0, false, false},
      {"the buffer exactly", 64, 0, 3, 64, 0, false, false},
      {"longer than the buffer", 100, 0, 3, 64, 0, true, false},
      {"an empty datagram", 0, 0, 3, 0, 0, false, false},
      {"descriptors within the room", 8, 2, 3, 8, 2, false, false},
      {"as many as allowed", 8, 3, 3, 8, 3, false, false},
      {"one too many, taken and closed", 8, 4, 3, 8, 4, false, true},
      {"far too many: the rest closed by the kernel", 8, 9, 3, 8, 4, false, true},
      {"none expected", 8, 1, 0, 8, 0, false, true},
      {"cut, with too many", 100, 2, 1, 64, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const std::size_t before = OpenDescriptors();
    SendWith(theirs.get(), std::string(c.bytes, 'm'), file.get(), c.fds_sent);
    {
      std::byte buf[64];
      Result<ReceivedMessage> got = ReceiveMessage(ours.get(), buf, c.max_fds, "pair");
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->bytes, c.bytes_got);
      EXPECT_EQ(got->cut, c.cut);
      EXPECT_EQ(got->too_many_fds, c.too_many_fds);
      ASSERT_EQ(got->fds.size(), c.fds_got);
      for (const UniqueFd& fd : got->fds) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_ino, sent.st_ino);
        EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      }
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(ReceiveMessageTest, FailuresNameTheSocket) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  std::byte buf[8];
  EXPECT_EQ(ReceiveMessage(read_end.get(), buf, 1, "the pair").error().message(),
            "recvmsg the pair: Socket operation on non-socket");
}

}  // namespace
}  // namespace quellor::os
