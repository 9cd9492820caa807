/*
 * Builds paths under a root from process ids and a fixed set of file names, and reads directories,
 * links and files there in the calling process. The path builders belong to the base class and
 * also supply the paths in error messages. Both listings open their directory once, look entries
 * up relative to that descriptor and set *cut when the bound leaves something out. The two number
 * helpers at namespace level decide which descriptor names count and how they sort as text.
 */
#include "agents/sys/ps/proc_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/ascii.h"

namespace quellor::ps {

std::string_view ProcFileName(ProcFile which) {
  switch (which) {
    case ProcFile::kEnviron: return "environ";
    case ProcFile::kCgroup: return "cgroup";
    case ProcFile::kNetTcp: return "net/tcp";
    case ProcFile::kNetTcp6: return "net/tcp6";
  }
  // Reached only by a number cast to ProcFile that names none of its values.
  return "?";
}

std::string ProcSource::ProcessDir(ns_pid pid) const { return root() + "/" + std::to_string(pid) + "/"; }

std::string ProcSource::NamespacePath(ns_pid pid) const {
  if (pid == kOwnProcess) return root() + "/self/ns/net";
  return ProcessDir(pid) + "ns/net";
}

std::string ProcSource::DescriptorDir(ns_pid pid) const { return ProcessDir(pid) + "fd/"; }

std::string ProcSource::FilePath(ns_pid pid, ProcFile which) const {
  // Without a pid the path lies directly below the root, which suits the net tables alone;
  // OwnProcessMayOpen tells which files may be asked for this way.
  if (pid == kOwnProcess) return root() + "/" + std::string(ProcFileName(which));
  return ProcessDir(pid) + std::string(ProcFileName(which));
}

Error OpenFailure(const std::string& path, int errnum) {
  Error err = SystemError("open", path, errnum);
  // ENOTDIR means that a part of the path is no directory, so the file cannot exist. Only the code
  // changes; message and errno stay those of the failed call.
  if (errnum == ENOTDIR) return Error(ErrorCode::kNotFound, err.message(), errnum);
  return err;
}

bool ParseDescriptorName(const char* name, std::uint32_t* fd) {
  std::uint64_t n = 0;
  std::size_t len = 0;
  for (; name[len] != '\0'; ++len) {
    // An eleventh digit is refused before it is added, so n stays below 10^10 and cannot overflow.
    if (!IsAsciiDigit(name[len]) || len == 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(name[len] - '0');
  }
  // Refusing leading zeros gives each number a single name, so DecimalTextLess can order names
  // from the numbers alone. The limit also leaves the top bit free, which ForEachOpenFile uses as
  // a flag.
  if (len == 0 || (name[0] == '0' && len > 1) || n > INT32_MAX) return false;
  *fd = static_cast<std::uint32_t>(n);
  return true;
}

bool DecimalTextLess(std::uint64_t a, std::uint64_t b) {
  // Both are brought to the same number of digits by appending zeros and
  // compared as numbers; on a tie the shorter text comes first.
  auto digits = [](std::uint64_t v) {
    int d = 1;
    // p is 10^d while it is compared. The test on d comes first, because after d reaches 20 p has
    // wrapped; 20 digits are the most a 64-bit value has.
    for (std::uint64_t p = 10; d < 20 && v >= p; p *= 10) ++d;
    return d;
  };
  const int da = digits(a), db = digits(b);
  // Up to 19 zeros may be appended, and 9 followed by 19 zeros no longer fits in 64 bits. For 10
  // and 2, the 2 becomes 20 and 10 sorts first; for 1 and 10 both are 10 and the shorter 1 comes
  // first.
  unsigned __int128 pa = a, pb = b;
  for (int i = da; i < db; ++i) pa *= 10;
  for (int i = db; i < da; ++i) pb *= 10;
  return pa != pb ? pa < pb : da < db;
}

Error LocalProcSource::ListProcesses(std::vector<ProcessEntry>* out, bool* cut) {
  out->clear();
  *cut = false;
  os::UniqueFd dir;
  if (Error err = os::OpenDir(root_, &dir)) return err;
  char path[32];
  return os::ForEachDirEntry(dir.get(), root_, [&](const char* name, unsigned char type) {
    if (*cut) return;
    ns_pid pid = 0;
    // 0 is refused because it stands for kOwnProcess.
    if (!ParseDecimal(name, &pid) || pid == 0) return;
    struct stat st;
    if (type != DT_DIR) {
      // Some file systems do not report an entry's type, and then its status decides. Links are
      // not followed, so a link to a directory is not taken for a process.
      if (type != DT_UNKNOWN || ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
      }
    }
    // Tested only once a further process has turned up, so a listing of exactly kMaxProcesses is
    // not reported as cut.
    if (out->size() == kMaxProcesses) {
      *cut = true;
      return;
    }
    ProcessEntry e{pid, 0};
    char* end = std::to_chars(path, path + 20, pid).ptr;
    // The eight bytes are "/ns/net" and its closing NUL; after at most 20 digits they end within
    // the 32 bytes of path.
    std::memcpy(end, "/ns/net", 8);
    // The link is followed, so the inode is that of the namespace, equal for processes that share
    // it. On failure the process is still listed, with 0.
    if (::fstatat(dir.get(), path, &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) e.net_ns = st.st_ino;
    out->push_back(e);
  });
}

Result<NamespaceStat> LocalProcSource::StatNetNamespace(ns_pid pid) {
  const std::string path = NamespacePath(pid);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  return NamespaceStat{static_cast<ns_inode>(st.st_ino), static_cast<std::uint32_t>(st.st_mode)};
}

Error LocalProcSource::ListDescriptorLinks(ns_pid pid,
                                           const std::function<void(std::uint32_t fd, std::string_view target)>& fn,
                                           bool* cut) {
  *cut = false;
  const std::string dir = DescriptorDir(pid);
  os::UniqueFd fd;
  if (Error err = os::OpenDir(dir, &fd)) return err;
  char buf[PATH_MAX];
  std::string long_target;
  std::size_t listed = 0;
  return os::ForEachDirEntry(fd.get(), dir, [&](const char* name, unsigned char) {
    std::uint32_t number;
    if (*cut || !ParseDescriptorName(name, &number)) return;
    if (listed == kMaxDescriptorLinks) {
      *cut = true;
      return;
    }
    // Counted before the link is read, so descriptors that turn out unreadable use up the bound
    // too.
    ++listed;
    const ssize_t n = ::readlinkat(fd.get(), name, buf, sizeof buf);
    if (n < 0) return;
    std::string_view target(buf, static_cast<std::size_t>(n));
    // The kernel writes at most PATH_MAX - 1 bytes for a descriptor's link;
    // a longer one (only a tree that imitates /proc can hold one) is read
    // again with a buffer that grows.
    if (target.size() == sizeof buf) {
      if (os::ReadlinkAt(fd.get(), name, dir, &long_target)) return;
      target = long_target;
    }
    // Without a NUL, find gives npos and the target passes whole. ForEachOpenFile relies on the
    // cut: it stores targets with a closing NUL and finds their end by it.
    fn(number, target.substr(0, target.find('\0')));
  });
}

Result<os::UniqueFd> LocalProcSource::OpenProcFile(ns_pid pid, ProcFile which) {
  const std::string path = FilePath(pid, which);
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // OpenFailure rather than SystemError, so that a path through something that is no directory
  // comes out as kNotFound.
  if (!fd.valid()) return OpenFailure(path, errno);
  return fd;
}

}  // namespace quellor::ps
