// Test support for code that reads the kernel's socket diagnostics: netlink
// messages built by hand, and FakeKernel, which answers a SockDiag's
// requests from the other end of a socket pair with scripted replies.
//
//   FakeKernel kernel({Rows({Socket(AF_INET, "127.0.0.1", 80, 1001)}), Rows({})});
//   SockDiag diag(kernel.TakeEnd());
#ifndef QUELLOR_AGENTS_SYS_SOCK_DIAG_TESTING_H_
#define QUELLOR_AGENTS_SYS_SOCK_DIAG_TESTING_H_

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agents/sys/sock_diag.h"
#include "core/os/os.h"

namespace quellor::sys::testing {

using Bytes = std::vector<std::uint8_t>;

// One netlink message; len overrides the length field.
inline Bytes Msg(std::uint16_t type, std::uint32_t seq, const Bytes& payload = {}, std::uint16_t flags = NLM_F_MULTI,
                 std::optional<std::uint32_t> len = std::nullopt) {
  nlmsghdr h{};
  h.nlmsg_len = len.value_or(static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size()));
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  Bytes out(NLMSG_HDRLEN + NLMSG_ALIGN(payload.size()));
  std::memcpy(out.data(), &h, sizeof h);
  std::copy(payload.begin(), payload.end(), out.begin() + NLMSG_HDRLEN);
  return out;
}

inline Bytes Int(int v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The payload of a socket message: address text, port, inode.
inline Bytes Socket(int family, const char* addr, std::uint16_t port, std::uint32_t inode, int state = TCP_LISTEN) {
  inet_diag_msg m{};
  m.idiag_family = static_cast<std::uint8_t>(family);
  m.idiag_state = static_cast<std::uint8_t>(state);
  m.id.idiag_sport = htons(port);
  ::inet_pton(family, addr, m.id.idiag_src);
  m.idiag_uid = 1000;
  m.idiag_inode = inode;
  Bytes b(sizeof m);
  std::memcpy(b.data(), &m, sizeof m);
  return b;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plays the kernel on the other end of a socket pair: answers the n-th
// request with script[n] (datagrams built for the request's sequence
// number) and records the requests.
class FakeKernel {
 public:
  using Reply = std::function<std::vector<Bytes>(std::uint32_t seq)>;

  // With hang_up, the fake goes away right after its last scripted reply,
  // as a kernel that never ends its dump would look to the reader.
  explicit FakeKernel(std::vector<Reply> script, bool hang_up = false)
      : script_(std::move(script)), hang_up_(hang_up) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    ours_ = os::UniqueFd(sv[0]);
    theirs_ = os::UniqueFd(sv[1]);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeKernel() { Finish(); }

  // The helper's end.
  os::UniqueFd TakeEnd() { return std::move(ours_); }
  // Stops answering; the requests seen so far.
  const std::vector<std::pair<nlmsghdr, inet_diag_req_v2>>& Finish() {
    if (thread_.joinable()) {
      ::shutdown(theirs_.get(), SHUT_RDWR);
      thread_.join();
    }
    return requests_;
  }

 private:
  void Serve() {
    for (std::size_t n = 0;; ++n) {
      struct {
        nlmsghdr h;
        inet_diag_req_v2 r;
      } msg;
      if (::recv(theirs_.get(), &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return;
      requests_.emplace_back(msg.h, msg.r);
      if (n >= script_.size()) return;
      for (const Bytes& d : script_[n](msg.h.nlmsg_seq)) ::send(theirs_.get(), d.data(), d.size(), MSG_NOSIGNAL);
      if (hang_up_ && n + 1 == script_.size()) {
        ::shutdown(theirs_.get(), SHUT_RDWR);
        return;
      }
    }
  }

  std::vector<Reply> script_;
  bool hang_up_ = false;
  os::UniqueFd ours_, theirs_;
  std::vector<std::pair<nlmsghdr, inet_diag_req_v2>> requests_;
  std::thread thread_;
};

// A reply of these sockets and its end, all in one datagram or one datagram
// per socket.
inline FakeKernel::Reply Rows(std::vector<Bytes> sockets, std::uint16_t flags = NLM_F_MULTI, bool split = false) {
  return [=](std::uint32_t seq) {
    std::vector<Bytes> out(1);
    for (const Bytes& s : sockets) {
      Bytes m = Msg(SOCK_DIAG_BY_FAMILY, seq, s, flags);
      out.back().insert(out.back().end(), m.begin(), m.end());
      if (split) out.emplace_back();
    }
    Bytes done = Msg(NLMSG_DONE, seq, Int(0), flags);
    out.back().insert(out.back().end(), done.begin(), done.end());
    return out;
  };
}

}  // namespace quellor::sys::testing

#endif  // QUELLOR_AGENTS_SYS_SOCK_DIAG_TESTING_H_
