// Feeds arbitrary bytes to both ends of the process reader's records: as a
// request the reader decodes, as the reader's greeting, or as the messages of
// a reply the serving process's side takes for one of its requests. Each must
// be taken or refused cleanly: never read past a message, never hand out
// more than a message held, never wait for more once the reader has gone.
//
// Input: one byte that picks what the rest is (0: a request, 1: a greeting,
// 2 to 5: the reply to a look at every part of a process, a process
// listing, a status, a file; 6: the reply to a look at its sockets and
// naming parts), then for replies messages, each a two-byte little-endian
// length and that many bytes (fewer at the end). A message whose length's
// top bit is set carries a descriptor of a file open for reading (as a look
// or a file reply does), one whose next bit is set a second one.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agents/quellor/reader/client.h"
#include "agents/quellor/reader/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  using namespace quellor::reader;
  if (size == 0) return 0;
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: {
      Result<Request> r = DecodeRequest(rest);
      if (r.ok() && (r->op < 1 || r->op > 4 || r->pid > kMaxPid ||
                     (r->op == static_cast<std::uint32_t>(Op::kLook) && (r->arg & ~ps::kLookAll) != 0))) {
        std::abort();
      }
      return 0;
    }
    case 1:
      (void)DecodeHello(rest);
      return 0;
    default:
      break;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  static const int file = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);  // what does not fit in the pair is left out
  std::span<const std::byte> in = rest;
  while (in.size() >= 2) {
    const std::size_t word = std::to_integer<std::size_t>(in[0]) | std::to_integer<std::size_t>(in[1]) << 8;
    const std::size_t len = std::min<std::size_t>(word & 0x3fff, in.size() - 2);
    const int fds[2] = {file, file};
    const std::size_t nfds = (word & 0x8000) ? ((word & 0x4000) ? 2 : 1) : 0;
    if (SendMessageWith(ends[1], in.subspan(2, len), std::span<const int>(fds, nfds))) break;
    in = in.subspan(2 + len);
  }
  ::close(ends[1]);  // the reader goes after its messages: the client never waits for more
  int faults = 0;
  ReaderClient client(os::UniqueFd(ends[0]), [&](const Error&) { ++faults; });
  Error err;
  switch (data[0] % 7) {
    case 2:
    case 6: {
      const std::uint32_t parts = data[0] % 7 == 2 ? ps::kLookAll : ps::kLookSockets | ps::kLookNaming;
      ps::ProcessLook look = client.Look(7, parts);
      // Every part asked has a value or an error; a fault fails them all.
      const bool any_ok = look.ns.ok() || look.sockets.ok() || look.tcp.ok() || look.tcp6.ok() ||
                          look.hostname.ok() || look.cgroup.ok();
      if (faults == 1 && any_ok) std::abort();
      if (look.sockets.ok() && look.sockets->sockets.size() * sizeof(SocketRecord) > rest.size()) std::abort();
      if (look.hostname.ok() && look.hostname->value &&
          (look.hostname->value->head.size() > ps::EnvironValue::kHeadBytes ||
           look.hostname->value->core.size() > ps::EnvironValue::kCoreBytes)) {
        std::abort();
      }
      if ((parts & ps::kLookTables) == 0 && (look.tcp.ok() || look.tcp6.ok())) std::abort();
      if (faults == 1) err = look.sockets.error();
      break;
    }
    case 3: {
      Result<ps::ProcessList> procs = client.ListProcesses();
      if (procs.ok() && procs->processes.size() * sizeof(ProcessRecord) > rest.size()) std::abort();
      err = procs.error();
      break;
    }
    case 4:
      err = client.StatNetNamespace(7).error();
      break;
    default:
      err = client.OpenProcFile(ps::kOwnProcess, ps::ProcFile::kNetTcp).error();
      break;
  }
  if (faults > 1 || (faults == 1 && !err)) std::abort();
  return 0;
}
