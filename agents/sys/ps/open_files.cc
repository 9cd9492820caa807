#include "agents/sys/ps/open_files.h"

#include <algorithm>

#include "agents/sys/ps/socket_link.h"
#include "log/log.h"

namespace quellor::ps {

void ForEachSocket(const ProcSource& source, const ProcessLook& look,
                   const std::function<void(std::string_view target, std::string_view inode)>& fn) {
  if (!look.sockets.ok()) {
    log::Warnln("Error opening ", source.DescriptorDir(look.pid), ":", look.sockets.error());
    return;
  }
  if (look.sockets->cut) {
    log::Warnf("pid {} has more than {} open descriptors; the others are not looked at", look.pid,
               kMaxDescriptorLinks);
  }
  // They come in the directory's own order (the descriptors' numeric order),
  // in which the kernel finds them fastest; the answer wants byte order of
  // the names.
  std::vector<const SocketDescriptor*> order;
  order.reserve(look.sockets->sockets.size());
  for (const SocketDescriptor& s : look.sockets->sockets) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const SocketDescriptor* a, const SocketDescriptor* b) {
    return DecimalTextLess(a->fd, b->fd);
  });
  for (const SocketDescriptor* s : order) {
    const SocketLinkText text(s->inode);
    fn(text.link(), text.inode());
  }
}

void ForEachSocket(const ProcView& view, ns_pid pid,
                   const std::function<void(std::string_view target, std::string_view inode)>& fn) {
  ProcSource& source = view.Source();
  ForEachSocket(source, source.Look(pid, kLookSockets), fn);
}

std::vector<std::string> getOpenFiles(const ProcView& view, ns_pid pid) {
  std::vector<std::string> targets;
  ForEachSocket(view, pid, [&](std::string_view target, std::string_view) { targets.emplace_back(target); });
  return targets;
}

}  // namespace quellor::ps
