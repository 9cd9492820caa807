#include "agents/sys/ps/open_files.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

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
  Error err = os::OpenDir(dir, &fd);
  // Each link is read as soon as the directory names it, in the directory's
  // own order (the descriptors' numeric order): the kernel finds the
  // descriptors fastest that way, some 10% faster for thousands of them than
  // in any later pass. The targets wait in one buffer and are handed out in
  // byte order of the names once all are read.
  os::DirNames names;
  constexpr std::uint32_t kUnread = UINT32_MAX;
  std::vector<std::uint32_t> at;  // where each name's target starts in targets
  std::vector<char> targets;
  // The kernel writes at most PATH_MAX - 1 bytes for a descriptor's link, so
  // every target fits; a longer one (only a tree that imitates /proc can
  // hold one) is read again with a buffer that grows.
  char buf[PATH_MAX];
  std::string long_target;
  Error kept;
  if (!err) {
    err = os::ForEachDirEntry(fd.get(), dir, [&](const char* name, unsigned char) {
      if (kept || (kept = names.Add(name))) return;
      at.push_back(kUnread);
      const ssize_t n = ::readlinkat(fd.get(), name, buf, sizeof buf);
      if (n < 0) return;  // closed meanwhile
      std::string_view target(buf, static_cast<std::size_t>(n));
      if (target.size() == sizeof buf) {
        if (os::ReadlinkAt(fd.get(), name, dir, &long_target)) return;
        target = long_target;
      }
      target = target.substr(0, target.find('\0'));
      if (targets.size() > UINT32_MAX - target.size() - 1) return;  // 4 GiB of targets: no process has them
      at.back() = static_cast<std::uint32_t>(targets.size());
      targets.insert(targets.end(), target.begin(), target.end());
      targets.push_back('\0');
    });
  }
  if (!err) err = std::move(kept);
  if (err) {
    log::Warnln("Error opening ", dir, ":", err);
    return;
  }
  for (std::uint32_t i : names.ByteOrder()) {
    if (at[i] != kUnread) fn(std::string_view(targets.data() + at[i]));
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
