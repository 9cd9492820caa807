#include "agents/sys/ps/open_files.h"

#include <algorithm>

#include "agents/sys/ps/socket_link.h"
#include "log/log.h"

namespace quellor::ps {

bool DecimalTextLess(std::uint64_t a, std::uint64_t b) {
  // Both are brought to the same number of digits by appending zeros and
  // compared as numbers; on a tie the shorter text comes first.
  auto digits = [](std::uint64_t v) {
    int d = 1;
    for (std::uint64_t p = 10; d < 20 && v >= p; p *= 10) ++d;
    return d;
  };
  const int da = digits(a), db = digits(b);
  unsigned __int128 pa = a, pb = b;
  for (int i = da; i < db; ++i) pa *= 10;
  for (int i = db; i < da; ++i) pb *= 10;
  return pa != pb ? pa < pb : da < db;
}

void PutInNameOrder(ProcessLook& look) {
  if (!look.sockets.ok()) return;
  // They come in the directory's own order (the descriptors' numeric order),
  // in which the kernel finds them fastest; the answer wants byte order of
  // the names. Sorted where they lie: the look keeps the same descriptors,
  // only their order changes.
  std::vector<SocketDescriptor>& sockets = look.sockets->sockets;
  std::stable_sort(sockets.begin(), sockets.end(), [](const SocketDescriptor& a, const SocketDescriptor& b) {
    return DecimalTextLess(a.fd, b.fd);
  });
}

std::span<const SocketDescriptor> WalkSockets(const ProcSource& source, const ProcessLook& look) {
  if (!look.sockets.ok()) {
    log::Warnln("Error opening ", source.DescriptorDir(look.pid), ":", look.sockets.error());
    return {};
  }
  if (look.sockets->cut) {
    log::Warnf("pid {} has more than {} open descriptors; the others are not looked at", look.pid,
               kMaxDescriptorLinks);
  }
  return look.sockets->sockets;
}

std::vector<std::string> getOpenFiles(const ProcView& view, ns_pid pid) {
  ProcSource& source = view.Source();
  ProcessLook look = source.Look(pid, kLookSockets);
  PutInNameOrder(look);
  std::vector<std::string> targets;
  for (const SocketDescriptor& s : WalkSockets(source, look)) targets.emplace_back(SocketLinkText(s.inode).link());
  return targets;
}

}  // namespace quellor::ps
