// Feeds arbitrary bytes to the parser of the kernel's socket-diagnostics
// replies, as a run of datagrams: each must parse or fail cleanly, never read
// past its end, loop without progress or keep more than it was given.
//
// Input: one byte that picks the family (odd: IPv6), then datagrams, each a
// two-byte little-endian length and that many bytes (fewer at the end).
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agents/sys/sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor::sys;
  if (size == 0) return 0;
  const int family = data[0] & 1 ? AF_INET6 : AF_INET;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<DiagListener> out;
  while (rest.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(rest[0] | std::size_t{rest[1]} << 8, rest.size() - 2);
    const std::span<const std::uint8_t> datagram = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    const std::size_t before = out.size();
    quellor::Result<DiagDatagram> r = ParseDiagDatagram(datagram, 1, family, &out);
    // Each socket kept took a whole socket message of the datagram.
    if ((out.size() - before) * (NLMSG_HDRLEN + sizeof(inet_diag_msg)) > datagram.size()) std::abort();
    if (!r.ok() || r->done) break;
  }
  return 0;
}
