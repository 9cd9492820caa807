#include "agents/sys/ps/listen_tables.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/sys/ps/process_bindings.h"
#include "agents/sys/ps/proc_testing.h"
#include "agents/sys/sock_diag_testing.h"

namespace quellor::ps {
namespace {

using sys::testing::Bytes;
using sys::testing::FakeKernel;
using testing::LogCapture;
using testing::ProcFixture;
using testing::TcpLine;

// A listening socket of a test host.
struct Listener {
  int family;
  std::string addr;  // as inet_pton takes it
  std::uint16_t port;
  std::uint32_t inode;
};

// A dump's reply as the kernel sends it: the sockets' messages, per
// datagram as many as the list says, then the end in a datagram of its own.
FakeKernel::Reply Dump(const std::vector<Listener>& sockets, std::vector<std::size_t> per_datagram) {
  return [=](std::uint32_t seq) {
    std::vector<Bytes> out;
    std::size_t next = 0;
    for (std::size_t d = 0; next < sockets.size(); ++d) {
      const std::size_t n = per_datagram[std::min(d, per_datagram.size() - 1)];
      Bytes b;
      for (std::size_t k = 0; k < n && next < sockets.size(); ++k, ++next) {
        const Listener& l = sockets[next];
        Bytes m = sys::testing::Msg(SOCK_DIAG_BY_FAMILY, seq,
                                    sys::testing::Socket(l.family, l.addr.c_str(), l.port, l.inode));
        b.insert(b.end(), m.begin(), m.end());
      }
      out.push_back(std::move(b));
    }
    out.push_back(sys::testing::Msg(NLMSG_DONE, seq, sys::testing::Int(0)));
    return out;
  };
}

std::vector<Listener> OfFamily(const std::vector<Listener>& all, int family) {
  std::vector<Listener> out;
  for (const Listener& l : all) {
    if (l.family == family) out.push_back(l);
  }
  return out;
}

// The column-1 text of a listener, as the kernel's table shows it.
std::string LocalColumn(const Listener& l) {
  std::array<std::uint8_t, 16> bytes{};
  ::inet_pton(l.family, l.addr.c_str(), bytes.data());
  char buf[kMaxProcAddrText];
  return std::string(
      buf, FormatProcAddr(std::span<const std::uint8_t>(bytes.data(), l.family == AF_INET ? 4 : 16), l.port, buf));
}

// Writes the host's text tables of these listeners, as the kernel would.
void WriteTables(const ProcFixture& fx, const std::vector<Listener>& all) {
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::string> lines;
    for (const Listener& l : OfFamily(all, family)) {
      lines.push_back(TcpLine(static_cast<int>(lines.size()), LocalColumn(l), "0A", std::to_string(l.inode),
                              family == AF_INET ? "00000000:0000" : "00000000000000000000000000000000:0000"));
    }
    fx.Table(family == AF_INET ? "net/tcp" : "net/tcp6", lines);
  }
}

// A host of 10,000 listening sockets, IPv4 and IPv6 alternately, of every
// kind of address, dumped in datagrams of 300 sockets: a process holding
// 200 of them (and descriptors that are no sockets) is answered exactly, the
// same as from the text tables, with the same summary line; and every one
// of the 10,000 is found by its inode with its own address.
TEST(HostListenersTest, TenThousandListenersAreMatchedExactly) {
  const char* v4[] = {"127.0.0.1", "0.0.0.0", "10.1.2.3", "192.168.255.254"};
  const char* v6[] = {"::1", "::", "fe80::1", "2001:db8::a:b", "::ffff:127.0.0.2"};
  std::vector<Listener> all;
  for (int i = 0; i < 10000; ++i) {
    const bool ip4 = i % 2 == 0;
    all.push_back(Listener{ip4 ? AF_INET : AF_INET6, ip4 ? v4[i / 2 % 4] : v6[i / 2 % 5],
                           static_cast<std::uint16_t>(1024 + i * 6 % 64000),
                           static_cast<std::uint32_t>(50000 + i * 7)});
  }
  ProcFixture fx;
  WriteTables(fx, all);
  std::map<std::string, std::string> fds = {{"0", "/dev/null"}, {"1", "pipe:[3]"}};
  std::map<std::string, std::string> want_by_fd;  // descriptor name -> bind string
  for (int k = 0; k < 200; ++k) {
    const Listener& l = all[static_cast<std::size_t>(k * 49 + 3)];
    const std::string fd = std::to_string(3 + k * 13 % 200);
    fds[fd] = fmt::format("socket:[{}]", l.inode);
    std::string text = l.family == AF_INET ? l.addr : "[" + l.addr + "]";
    if (l.addr == "::ffff:127.0.0.2") text = "127.0.0.2";
    want_by_fd[fd] = fmt::format("{}:{}", text, l.port);
  }
  fx.Process(42, "ns-host", fds);
  std::vector<std::string> want;  // in byte order of the descriptor names
  for (const auto& [fd, bind] : want_by_fd) want.push_back(bind);

  struct Route {
    const char* name;
    bool diag;
  };
  std::vector<std::string> summaries;
  for (const Route& route : {Route{"text tables", false}, Route{"socket diagnostics", true}}) {
    SCOPED_TRACE(route.name);
    std::optional<FakeKernel> kernel;
    ProcView view = fx.View();
    if (route.diag) {
      // Each family's dump in pieces; every descriptor of the process
      // names a socket of it, so it is not taken again.
      kernel.emplace(std::vector<FakeKernel::Reply>{Dump(OfFamily(all, AF_INET), {300}),
                                                    Dump(OfFamily(all, AF_INET6), {300})},
                     /*hang_up=*/true);
      view.sock_diag = std::make_shared<sys::SockDiag>(kernel->TakeEnd());
    }
    LogCapture cap(log::LogLevel::kDebug);  // a dump that failed would say so
    std::optional<Bindings> b = GetProcessBindings(view, 42, 1, "svc", false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bind, want);
    std::vector<std::string> lines = cap.Lines();
    if (!route.diag) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "[DEBUG] Reading " + fx.path() + "/net/tcp and tcp6: no socket diagnostics");
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 1u);
    summaries.push_back(lines[0]);
    if (kernel) {
      EXPECT_EQ(kernel->Finish().size(), 2u);
    }

    if (route.diag) {
      // Each family's dump in pieces, then once more in other pieces.
      kernel.emplace(std::vector<FakeKernel::Reply>{Dump(OfFamily(all, AF_INET), {300}),
                                                    Dump(OfFamily(all, AF_INET6), {300}),
                                                    Dump(OfFamily(all, AF_INET), {257}),
                                                    Dump(OfFamily(all, AF_INET6), {257})},
                     /*hang_up=*/true);
      view.sock_diag = std::make_shared<sys::SockDiag>(kernel->TakeEnd());
    }
    ListenTables fresh(view);
    const ListenRows& rows = fresh.Host();
    ASSERT_EQ(rows.index.size(), all.size());
    for (const Listener& l : all) {
      const ListenMatch m = rows.index.Match(std::uint64_t{l.inode});
      ASSERT_EQ(m.sockets, 1u) << l.inode;
      ASSERT_TRUE(m.addr) << l.inode;
      EXPECT_EQ(m.row->Field(kColumnLocalAddress), LocalColumn(l)) << l.inode;
    }
  }
  std::string want_summary = "[INFO] GPB found 10000 listeners, 10000 for [svc] pid 42 (ppid 1):";
  for (const auto& [fd, bind] : want_by_fd) {
    const std::string target = fds[fd];
    want_summary += fmt::format(R"( {{file "{}" inode {} addr "{}"}})", target,
                                target.substr(8, target.size() - 9), bind);
  }
  EXPECT_EQ(summaries[0], want_summary);
  EXPECT_EQ(summaries[1], want_summary);
}

// A dump that came in pieces is taken again only when a socket descriptor
// of the target names no socket of the first dumps: only then can a further
// dump add a listener of the target (one the first dump passed over
// between two datagrams).
TEST(HostListenersTest, FurtherDumpsOnlyWhenADescriptorNamesNoSocket) {
  const Listener a{AF_INET, "10.0.0.5", 3306, 1001};
  const Listener b{AF_INET, "0.0.0.0", 33060, 1002};
  const Listener c{AF_INET, "127.0.0.1", 80, 1005};
  const Listener d{AF_INET6, "::", 22, 1004};
  struct Case {
    const char* name;
    std::map<std::string, std::string> fds;
    std::vector<FakeKernel::Reply> script;  // IPv4's first dump, IPv6's, then IPv4's further ones
    std::vector<std::string> bind;
    std::size_t listeners;  // in the summary's head
  };
  const FakeKernel::Reply lost_c = Dump({a, b}, {1});  // c stood between a and b
  const FakeKernel::Reply v6 = Dump({d}, {1});
  const Case cases[] = {
      {"every descriptor names a socket", {{"3", "socket:[1001]"}, {"4", "socket:[1002]"}, {"5", "socket:[1004]"}},
       {lost_c, v6}, {"10.0.0.5:3306", "0.0.0.0:33060", "[::]:22"}, 3},
      {"one names none: c, which the first dump passed over", {{"3", "socket:[1001]"}, {"4", "socket:[1005]"}},
       {lost_c, v6, Dump({a, c, b}, {3})}, {"10.0.0.5:3306", "127.0.0.1:80"}, 4},
      {"one names none: a connection", {{"3", "socket:[1001]"}, {"4", "socket:[1003]"}},
       {lost_c, v6, Dump({a, b}, {3})}, {"10.0.0.5:3306"}, 3},
      {"a dump in one piece is whole", {{"3", "socket:[1003]"}}, {Dump({a, b}, {2}), v6}, {}, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProcFixture fx;
    fx.Process(42, "ns-host", tc.fds);
    FakeKernel kernel(tc.script, /*hang_up=*/true);  // a dump more fails
    ProcView view = fx.View();
    view.sock_diag = std::make_shared<sys::SockDiag>(kernel.TakeEnd());
    LogCapture cap;
    std::optional<Bindings> got = GetProcessBindings(view, 42, 1, "svc", false);
    EXPECT_EQ(got ? got->bind : std::vector<std::string>(), tc.bind);
    const std::vector<std::string> lines = cap.Lines();
    if (!tc.bind.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::StartsWith(fmt::format("[INFO] GPB found {0} listeners, {0} for", tc.listeners)));
    }
    EXPECT_EQ(kernel.Finish().size(), tc.script.size());
  }
}

}  // namespace
}  // namespace quellor::ps
