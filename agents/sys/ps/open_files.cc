#include "agents/sys/ps/open_files.h"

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
  std::vector<std::string> names;
  Error err = os::OpenDir(dir, &fd);
  if (!err) err = os::ListDirFd(fd.get(), dir, &names);
  if (err) {
    log::Warnln("Error opening ", dir, ":", err);
    return;
  }
  std::string target;
  std::string path;
  for (const std::string& name : names) {
    path.assign(dir).append(name);
    if (os::ReadlinkAt(fd.get(), name.c_str(), path, &target)) continue;
    fn(target);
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
