// The kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG): the listening
// TCP sockets of the network namespace that the diagnostics socket was
// opened in.
//
// A dump asks the kernel for one address family's sockets in the listening
// state only; the kernel then walks its listening hash and nothing else, so a
// dump costs the same whatever the number of connections on the machine. The
// reply comes in one or more datagrams of netlink messages and ends in
// NLMSG_DONE (or NLMSG_ERROR). The reply is parsed as untrusted input: every
// length is checked before it is used, a malformed message ends the dump with
// an error, and the number of datagrams and sockets taken is bounded.
//
// The kernel fills each datagram afresh, resuming its walk of the listening
// hash at the bucket it had reached and past as many sockets of the
// namespace as it had passed there. Sockets added or removed meanwhile
// before that point make it show one socket twice or, when one was removed,
// pass over one; it does not flag either (no NLM_F_DUMP_INTR). A socket
// shown twice comes with the same family, address, port, owner and inode:
// the caller counts such entries once (ps::ListenIndex). So that the caller
// can tell a dump that came in one go (ps::WalkReading), each socket carries
// the datagram it came in, and a dump says in which datagram its end showed.
#ifndef QUELLOR_AGENTS_SYS_SOCK_DIAG_H_
#define QUELLOR_AGENTS_SYS_SOCK_DIAG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"

namespace quellor::sys {

// One listening TCP socket as the kernel reports it.
struct DiagListener {
  int family = 0;                       // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> addr{};  // network order; the first 4 bytes for AF_INET
  std::uint16_t port = 0;               // host order
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  // the number in the socket's "socket:[N]" descriptor link
  std::uint32_t datagram = 0;  // of the dump's reply, from 1
};

// Interrupted dumps are repeated up to this many times in all.
inline constexpr int kDiagDumpAttempts = 3;
// A dump that reports more sockets than this is refused.
inline constexpr std::size_t kDiagMaxSockets = std::size_t{1} << 20;

// What one datagram of a dump's reply told.
struct DiagDatagram {
  bool done = false;         // the reply ended in it (NLMSG_DONE, or an acknowledgement)
  bool interrupted = false;  // the kernel flagged the dump as inconsistent (NLM_F_DUMP_INTR)
  std::size_t largest = 0;   // the longest socket message, with its padding; 0: none
};

// Whether a datagram of size bytes whose longest socket message took
// largest bytes may have been full, so that the kernel stopped filling it
// for want of room rather than at the end of its walk. The kernel fills a
// buffer of a size it picks (after the reader's buffer, at most 32 KiB, or
// a page or two when memory is short), less its own bookkeeping (under
// 1 KiB), until the next socket's message does not fit. Each of those sizes
// sits just under a power of two from 4 KiB to 32 KiB: a datagram that
// leaves room for one more socket below all of them ended the walk.
bool DiagDatagramMayBeFull(std::size_t size, std::size_t largest);

// Parses one datagram of the reply to the dump with sequence number seq for
// family, appending each socket to *out. Messages of another sequence number
// are passed over; so is everything after the message that ends the reply.
// Fails with kInvalid on a malformed message, a message of an unexpected
// type, or a socket of another family or state; with kIo (errnum set) when
// the kernel reports an error.
Result<DiagDatagram> ParseDiagDatagram(std::span<const std::uint8_t> data, std::uint32_t seq, int family,
                                       std::vector<DiagListener>* out);

// A socket to the kernel's socket diagnostics.
class SockDiag {
 public:
  // Opens one in the calling thread's network namespace. Its replies are
  // waited for at most a few seconds.
  static Result<SockDiag> Open();
  // Speaks through fd, which must carry datagrams (tests play the kernel on
  // the other end of a socket pair).
  explicit SockDiag(os::UniqueFd fd);

  // The listening TCP sockets of family (AF_INET or AF_INET6), replacing
  // *out. An interrupted dump is repeated, kDiagDumpAttempts times in all.
  // ext asks for attributes besides the socket (INET_DIAG_* bits, which
  // only make each message longer: the caller packs datagrams differently
  // so). *end_datagram, when given, is set to the datagram in which the
  // walk was seen to end: the last one with sockets, when it could have
  // taken one more (DiagDatagramMayBeFull), else the one that ends the reply.
  // System calls on the socket: sendto to ask, recvfrom for each datagram of
  // the reply; nothing else. A reply that was not read to its end (after a
  // failure) is drained before the next dump.
  Error DumpListeners(int family, std::vector<DiagListener>* out, std::uint32_t* end_datagram = nullptr,
                      std::uint8_t ext = 0);

  // The socket, for the serving sandbox to allow its messages.
  int fd() const { return fd_.get(); }

 private:
  // Asks for one dump and reads its reply.
  Result<DiagDatagram> DumpOnce(int family, std::vector<DiagListener>* out, std::uint32_t* end_datagram,
                                std::uint8_t ext);
  // Reads and drops whatever an earlier dump left unread.
  Error Drain();

  os::UniqueFd fd_;
  std::uint32_t seq_ = 0;
  bool unfinished_ = false;              // a dump's reply was left before its end
  std::unique_ptr<std::uint8_t[]> buf_;  // one datagram
};

}  // namespace quellor::sys

#endif  // QUELLOR_AGENTS_SYS_SOCK_DIAG_H_
