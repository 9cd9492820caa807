#include "agents/sys/ps/open_files.h"

#include <limits.h>
#include <unistd.h>

#include "core/ascii.h"
#include "core/os/os.h"
#include "log/log.h"

namespace quellor::ps {

std::optional<std::string_view> SocketLinkInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t i = kPrefix.size();
  while (i < target.size() && IsAsciiDigit(target[i])) ++i;
  if (i == kPrefix.size() || i == target.size() || target[i] != ']') return std::nullopt;
  return target.substr(kPrefix.size(), i - kPrefix.size());
}

void ForEachOpenFile(const ProcView& view, ns_pid pid, const std::function<void(std::string_view target)>& fn) {
  std::string dir = view.root + "/" + std::to_string(pid) + "/fd/";
  os::UniqueFd fd;
  os::DirNames names;
  Error err = os::OpenDir(dir, &fd);
  if (!err) err = os::ReadDirNames(fd.get(), dir, &names);
  if (err) {
    log::Warnln("Error opening ", dir, ":", err);
    return;
  }
  // The kernel writes at most PATH_MAX - 1 bytes for a descriptor's link, so
  // every target fits; a longer one (only a tree that imitates /proc can
  // hold one) is read again with a buffer that grows.
  char buf[PATH_MAX];
  std::string long_target;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ssize_t n = ::readlinkat(fd.get(), names[i], buf, sizeof buf);
    if (n < 0) continue;  // closed meanwhile
    std::string_view target(buf, static_cast<std::size_t>(n));
    if (target.size() == sizeof buf) {
      if (os::ReadlinkAt(fd.get(), names[i], dir, &long_target)) continue;
      target = long_target;
    }
    fn(target.substr(0, target.find('\0')));
  }
}

void ForEachSocket(const ProcView& view, ns_pid pid,
                   const std::function<void(std::string_view target, std::string_view inode)>& fn) {
  ForEachOpenFile(view, pid, [&](std::string_view target) {
    if (std::optional<std::string_view> inode = SocketLinkInode(target)) fn(target, *inode);
  });
}

std::vector<std::string> getOpenFiles(const ProcView& view, ns_pid pid) {
  std::vector<std::string> targets;
  ForEachOpenFile(view, pid, [&](std::string_view target) { targets.emplace_back(target); });
  return targets;
}

}  // namespace quellor::ps
