// Feeds arbitrary bytes to both ends of the process reader's records: as a
// request the reader decodes, as the reader's greeting, or as the messages of
// a reply the serving helper's side takes for one of its four requests. Each
// must be taken or refused cleanly: never read past a message, never hand
// out more than a message held, never wait for more once the reader has gone.
//
// Input: one byte that picks what the rest is (0: a request, 1: a greeting,
// 2 to 5: the reply to a descriptor listing, a process listing, a status, a
// file), then for replies messages, each a two-byte little-endian length and
// that many bytes (fewer at the end).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agents/quellor/reader_client.h"
#include "agents/quellor/reader_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  using namespace quellor::reader;
  if (size == 0) return 0;
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      Result<Request> r = DecodeRequest(rest);
      if (r.ok() && (r->op < 1 || r->op > 4 || r->pid > kMaxPid)) std::abort();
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
  std::span<const std::byte> in = rest;
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(std::to_integer<std::size_t>(in[0]) |
                                                      std::to_integer<std::size_t>(in[1]) << 8,
                                                  in.size() - 2);
    if (::send(ends[1], in.data() + 2, len, MSG_DONTWAIT) < 0) break;
    in = in.subspan(2 + len);
  }
  ::close(ends[1]);  // the reader goes after its messages: the client never waits for more
  int faults = 0;
  ReaderClient client(os::UniqueFd(ends[0]), [&](const Error&) { ++faults; });
  bool cut = false;
  std::size_t bytes = 0;
  Error err;
  switch (data[0] % 6) {
    case 2:
      err = client.ListDescriptorLinks(7, [&](std::uint32_t, std::string_view t) { bytes += t.size(); }, &cut);
      if (bytes > rest.size()) std::abort();
      break;
    case 3: {
      std::vector<ps::ProcessEntry> procs;
      err = client.ListProcesses(&procs, &cut);
      if (procs.size() * sizeof(ProcessRecord) > rest.size()) std::abort();
      break;
    }
    case 4:
      err = client.StatNetNamespace(7).error();
      break;
    default:
      err = client.OpenProcFile(7, ps::ProcFile::kCgroup).error();
      break;
  }
  if (faults > 1 || (faults == 1 && !err)) std::abort();
  return 0;
}
