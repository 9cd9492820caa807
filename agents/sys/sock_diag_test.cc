#include "agents/sys/sock_diag.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/sys/sock_diag_testing.h"
#include "core/emulation_testing.h"

namespace quellor::sys {
namespace {

using testing::Bytes;
using testing::FakeKernel;
using testing::Int;
using testing::Join;
using testing::Msg;
using testing::Rows;
using testing::Socket;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Texts(const std::vector<DiagListener>& ls) {
  std::vector<std::string> out;
  for (const DiagListener& l : ls) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(l.family, l.addr.data(), text, sizeof text);
    out.push_back(std::string(text) + " " + std::to_string(l.port) + " " + std::to_string(l.inode));
  }
  return out;
}

// Payloads shared by the tests below; the differing inodes, 101 and 102, show which row came
// through.
const Bytes kV4 = Socket(AF_INET, "127.0.0.1", 8080, 101);
const Bytes kV4b = Socket(AF_INET, "10.0.0.5", 3306, 102);

// Runs the parser over one datagram per case, with 7 as the expected sequence number; messages
// numbered 6 stand for an earlier dump. Cases that parse give rows and flags, while failing ones
// give just a code.
TEST(ParseDiagDatagramTest, Table) {
  struct Case {
    std::string what;
    int family;
    Bytes data;
    std::vector<std::string> rows;  // when it parses
    bool done = false;
    bool interrupted = false;
    ErrorCode code = ErrorCode::kOk;
  };
  Bytes unpadded = Msg(NLMSG_DONE, 7, {0, 0, 0, 0, 9});  // a 21-byte message, cut to its length below
  // Msg pads the 5-byte payload to 8, making 24 bytes. Cutting to 21 leaves exactly nlmsg_len
  // bytes, which the length check must accept even though the padding is absent.
  unpadded.resize(NLMSG_HDRLEN + 5);
  // The malformed cases sit at the edges of the checks: 15 bytes where a header needs 16, a
  // claimed length of 200 on a message of 88, a length of 0 that would never advance, and a socket
  // payload one byte short.
  const Case cases[] = {
      {"rows and the end",
       AF_INET,
       Join({Msg(SOCK_DIAG_BY_FAMILY, 7, kV4), Msg(SOCK_DIAG_BY_FAMILY, 7, kV4b),
             Msg(NLMSG_DONE, 7, Int(0), NLM_F_MULTI)}),
       {"127.0.0.1 8080 101", "10.0.0.5 3306 102"},
       true},
      {"one part of several", AF_INET, Msg(SOCK_DIAG_BY_FAMILY, 7, kV4), {"127.0.0.1 8080 101"}},
      {"IPv6 and IPv4-mapped",
       AF_INET6,
       Join({Msg(SOCK_DIAG_BY_FAMILY, 7, Socket(AF_INET6, "::ffff:127.0.0.1", 80, 5)),
             Msg(SOCK_DIAG_BY_FAMILY, 7, Socket(AF_INET6, "fe80::1", 65535, 4294967295u)), Msg(NLMSG_DONE, 7)}),
       {"::ffff:127.0.0.1 80 5", "fe80::1 65535 4294967295"},
       true},
      {"an empty datagram", AF_INET, {}, {}},
      {"the end without its number (older kernels)", AF_INET, Msg(NLMSG_DONE, 7), {}, true},
      {"the end without padding", AF_INET, unpadded, {}, true},
      {"an acknowledgement", AF_INET, Msg(NLMSG_ERROR, 7, Int(0)), {}, true},
      {"an interrupted dump",
       AF_INET,
       Join({Msg(SOCK_DIAG_BY_FAMILY, 7, kV4, NLM_F_MULTI | NLM_F_DUMP_INTR), Msg(NLMSG_DONE, 7, Int(0))}),
       {"127.0.0.1 8080 101"},
       true,
       true},
      {"the end of an earlier dump, and no-ops",
       AF_INET,
       Join({Msg(NLMSG_DONE, 6, Int(0)), Msg(SOCK_DIAG_BY_FAMILY, 6, kV4b), Msg(NLMSG_NOOP, 7),
             Msg(SOCK_DIAG_BY_FAMILY, 7, kV4)}),
       {"127.0.0.1 8080 101"}},
      {"whatever follows the end", AF_INET, Join({Msg(NLMSG_DONE, 7), Bytes{1, 2, 3}}), {}, true},
      {"a truncated header", AF_INET, Bytes(NLMSG_HDRLEN - 1, 0), {}, false, false, ErrorCode::kInvalid},
      {"rows, then a truncated header",
       AF_INET,
       Join({Msg(SOCK_DIAG_BY_FAMILY, 7, kV4), Bytes{16, 0, 0, 0}}),
       {},
       false,
       false,
       ErrorCode::kInvalid},
      {"a length beyond the datagram",
       AF_INET,
       Msg(SOCK_DIAG_BY_FAMILY, 7, kV4, NLM_F_MULTI, 200),
       {},
       false,
       false,
       ErrorCode::kInvalid},
      {"a length of 0 (no progress)", AF_INET, Msg(NLMSG_NOOP, 7, {}, 0, 0), {}, false, false, ErrorCode::kInvalid},
      {"a length shorter than the header",
       AF_INET,
       Msg(NLMSG_NOOP, 7, Bytes(8), 0, 15),
       {},
       false,
       false,
       ErrorCode::kInvalid},
      {"an error message", AF_INET, Msg(NLMSG_ERROR, 7, Int(-EPERM)), {}, false, false, ErrorCode::kIo},
      {"an error without its number", AF_INET, Msg(NLMSG_ERROR, 7, {0xff}), {}, false, false, ErrorCode::kInvalid},
      {"the end reporting a failure", AF_INET, Msg(NLMSG_DONE, 7, Int(-ENOBUFS)), {}, false, false, ErrorCode::kIo},
      {"an unknown message type", AF_INET, Msg(99, 7, kV4), {}, false, false, ErrorCode::kInvalid},
      {"an overrun", AF_INET, Msg(NLMSG_OVERRUN, 7), {}, false, false, ErrorCode::kInvalid},
      {"a short socket message",
       AF_INET,
       Msg(SOCK_DIAG_BY_FAMILY, 7, Bytes(kV4.begin(), kV4.end() - 1)),
       {},
       false,
       false,
       ErrorCode::kInvalid},
      {"a socket of the other family",
       AF_INET6,
       Msg(SOCK_DIAG_BY_FAMILY, 7, kV4),
       {},
       false,
       false,
       ErrorCode::kInvalid},
      {"a socket that is not listening",
       AF_INET,
       Msg(SOCK_DIAG_BY_FAMILY, 7, Socket(AF_INET, "127.0.0.1", 1, 1, TCP_ESTABLISHED)),
       {},
       false,
       false,
       ErrorCode::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DiagListener> out;
    Result<DiagDatagram> r = ParseDiagDatagram(c.data, 7, c.family, &out);
    ASSERT_EQ(r.code(), c.code) << r.error().message();
    // Rows are not compared after a failure, since the parser may already have appended those
    // ahead of the bad message.
    if (!r.ok()) continue;
    EXPECT_EQ(Texts(out), c.rows);
    EXPECT_EQ(r->done, c.done);
    EXPECT_EQ(r->interrupted, c.interrupted);
  }
}

// The errno must survive the change of sign: -ENOENT comes back as ENOENT. INT_MIN cannot be
// negated in an int, so it is reported as EINVAL.
TEST(ParseDiagDatagramTest, KernelErrorsKeepTheirErrno) {
  std::vector<DiagListener> out;
  Result<DiagDatagram> r = ParseDiagDatagram(Msg(NLMSG_ERROR, 1, Int(-ENOENT)), 1, AF_INET6, &out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().errnum(), ENOENT);
  r = ParseDiagDatagram(Msg(NLMSG_ERROR, 1, Int(INT_MIN)), 1, AF_INET6, &out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().errnum(), EINVAL);
}

TEST(SockDiagTest, AsksForListeningSocketsAndReadsEveryPart) {
  // Split, two sockets make three datagrams: one per row and a last one holding just the end
  // message, so the reader has to continue past the first.
  FakeKernel kernel({Rows({kV4, kV4b}, NLM_F_MULTI, /*split=*/true)});
  SockDiag diag(kernel.TakeEnd());
  // Starts with a stale entry to show that the dump replaces the vector's contents rather than
  // adding to them.
  std::vector<DiagListener> out = {DiagListener{}};
  ASSERT_FALSE(diag.DumpListeners(AF_INET, &out));
  EXPECT_THAT(Texts(out), ElementsAre("127.0.0.1 8080 101", "10.0.0.5 3306 102"));
  const auto& requests = kernel.Finish();
  ASSERT_EQ(requests.size(), 1u);
  const auto& [h, r] = requests[0];
  EXPECT_EQ(h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(r.sdiag_family, AF_INET);
  EXPECT_EQ(r.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(r.idiag_states, 1u << TCP_LISTEN);
}

TEST(SockDiagTest, InterruptedDumpsAreRepeatedABoundedNumberOfTimes) {
  // The flag is set on the row and on the end message alike, so the reply is complete but not
  // consistent.
  const FakeKernel::Reply interrupted = Rows({kV4}, NLM_F_MULTI | NLM_F_DUMP_INTR);
  {
    FakeKernel kernel({interrupted, Rows({kV4b})});
    SockDiag diag(kernel.TakeEnd());
    std::vector<DiagListener> out;
    ASSERT_FALSE(diag.DumpListeners(AF_INET, &out));
    EXPECT_THAT(Texts(out), ElementsAre("10.0.0.5 3306 102"));  // the rows of the repeat only
    const auto& requests = kernel.Finish();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].first.nlmsg_seq, requests[1].first.nlmsg_seq);
  }
  // One reply more than the allowed attempts: a reader that tried once too often would be
  // answered, and the request count at the end would show 4 instead of 3.
  std::vector<FakeKernel::Reply> always(kDiagDumpAttempts + 1, interrupted);
  FakeKernel kernel(always);
  SockDiag diag(kernel.TakeEnd());
  std::vector<DiagListener> out;
  EXPECT_TRUE(diag.DumpListeners(AF_INET, &out));
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(kernel.Finish().size(), static_cast<std::size_t>(kDiagDumpAttempts));
}

// A reply abandoned on a malformed datagram leaves the rest of it behind;
// the next dump reads past it and gets its own rows.
TEST(SockDiagTest, RepliesLeftUnreadDoNotMixIntoTheNext) {
  // The first message claims 500 bytes, more than its datagram holds, so the dump fails there with
  // the other two datagrams unread. They are well formed and carry a valid row, which would appear
  // in a later result if it were taken for a new one.
  FakeKernel::Reply broken = [](std::uint32_t seq) {
    return std::vector<Bytes>{Msg(SOCK_DIAG_BY_FAMILY, seq, kV4, NLM_F_MULTI, 500), Msg(SOCK_DIAG_BY_FAMILY, seq, kV4),
                              Msg(NLMSG_DONE, seq, Int(0))};
  };
  // An error report ends the kernel's reply, so nothing is left over from it for the third dump to
  // drain.
  FakeKernel::Reply failing = [](std::uint32_t seq) {
    return std::vector<Bytes>{Msg(NLMSG_ERROR, seq, Int(-EBUSY), 0)};
  };
  FakeKernel kernel({broken, failing, Rows({kV4b})});
  SockDiag diag(kernel.TakeEnd());
  std::vector<DiagListener> out;
  Error err = diag.DumpListeners(AF_INET, &out);
  EXPECT_EQ(err.code(), ErrorCode::kInvalid) << err.message();
  // The leftovers are dropped by the drain or, if the fake's thread sends them only after it,
  // passed over because they carry the first dump's sequence number.
  err = diag.DumpListeners(AF_INET6, &out);
  EXPECT_EQ(err.errnum(), EBUSY) << err.message();
  ASSERT_FALSE(diag.DumpListeners(AF_INET, &out));
  EXPECT_THAT(Texts(out), ElementsAre("10.0.0.5 3306 102"));
}

TEST(SockDiagTest, AReplyThatStopsShortFails) {
  // No end comes: the other side goes away after the rows.
  FakeKernel kernel({[](std::uint32_t seq) { return std::vector<Bytes>{Msg(SOCK_DIAG_BY_FAMILY, seq, kV4)}; }},
                    /*hang_up=*/true);
  // A SockDiag built from a descriptor has no receive timeout; that is set in Open. The hang-up is
  // what ends the wait here: recvfrom returns 0, which DumpOnce reports as an error.
  SockDiag diag(kernel.TakeEnd());
  std::vector<DiagListener> out;
  EXPECT_TRUE(diag.DumpListeners(AF_INET, &out));
  // The one row did arrive and was parsed, but a dump without its end must not pass for a complete
  // list.
  EXPECT_THAT(out, IsEmpty());
}

// The real kernel reports a socket of ours with its port and inode.
TEST(SockDiagTest, LiveListenersOfThisProcess) {
  if (std::string why = EmulatedBecause(); !why.empty()) {
    GTEST_SKIP() << "this program " << why << ", which passes no socket-diagnostics netlink socket through";
  }
  Result<SockDiag> diag = SockDiag::Open();
  ASSERT_TRUE(diag.ok()) << diag.error().message();
  const struct {
    int family;
    const char* addr;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    os::UniqueFd s(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() && c.family == AF_INET6) continue;  // no IPv6 here
    // The zeroed address leaves the port at 0, so bind picks a free one and the test cannot clash
    // with a port in use.
    sockaddr_storage ss{};
    socklen_t len = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ss.ss_family = static_cast<sa_family_t>(c.family);
    ::inet_pton(c.family, c.addr,
                c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                                    : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr));
    // A machine may support IPv6 sockets yet have no ::1 address, so a failed bind is accepted for
    // that family; for IPv4 it fails the test.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ASSERT_EQ(c.family, AF_INET6) << std::strerror(errno);
      continue;
    }
    // The socket must be listening before the dump, since the request selects that state alone.
    ASSERT_EQ(::listen(s.get(), 1), 0);
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);  // same place in both
    struct stat st;
    // The inode that fstat gives for a socket is the number the kernel's diagnostics report, which
    // ties the row to this very socket.
    ASSERT_EQ(::fstat(s.get(), &st), 0);
    std::vector<DiagListener> out;
    ASSERT_FALSE(diag->DumpListeners(c.family, &out));
    // Other programs in the network namespace may be listening too, so the row only has to be
    // among the results.
    EXPECT_THAT(Texts(out), ::testing::Contains(std::string(c.addr) + " " + std::to_string(port) + " " +
                                                std::to_string(st.st_ino)));
  }
}

}  // namespace
}  // namespace quellor::sys

namespace quellor::sys {
namespace {

// Datagrams as this kernel sends them (124 bytes for an IPv4 listener; a
// fresh socket's first datagram holds 3,776 bytes, later ones 32,448):
// only one that ends near one of the sizes the kernel fills to may have
// stopped for want of room.
TEST(DiagDatagramMayBeFullTest, Table) {
  struct Case {
    std::size_t size, largest;
    bool full;
  };
  const Case cases[] = {
      {1240, 124, false},  {3720, 124, true},  {13516, 124, false}, {17236, 124, false},
      {32364, 124, true},  {32448, 192, true}, {8976, 408, false},  {7260, 132, true},
      {0, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DiagDatagramMayBeFull(c.size, c.largest), c.full) << c.size;
}

}  // namespace
}  // namespace quellor::sys
