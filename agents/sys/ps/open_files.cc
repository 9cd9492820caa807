#include "agents/sys/ps/open_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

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

namespace {

// A descriptor's name: decimal digits without a leading zero ("0" aside),
// below 2^31.
bool ParseFdName(const char* name, std::uint32_t* fd) {
  std::uint64_t n = 0;
  std::size_t len = 0;
  for (; name[len] != '\0'; ++len) {
    if (!IsAsciiDigit(name[len]) || len == 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(name[len] - '0');
  }
  if (len == 0 || (name[0] == '0' && len > 1) || n > INT32_MAX) return false;
  *fd = static_cast<std::uint32_t>(n);
  return true;
}

// Whether the decimal text of a sorts before that of b, byte by byte ("10"
// before "2"): both are brought to the same number of digits by appending
// zeros and compared as numbers; on a tie the shorter text comes first.
bool DecimalTextLess(std::uint32_t a, std::uint32_t b) {
  static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  auto digits = [](std::uint32_t v) {
    int d = 1;
    while (d < 10 && v >= kPow10[d]) ++d;
    return d;
  };
  const int da = digits(a), db = digits(b);
  const int width = std::max(da, db);
  const std::uint64_t pa = a * kPow10[width - da], pb = b * kPow10[width - db];
  return pa != pb ? pa < pb : da < db;
}

constexpr std::string_view kSocketPrefix = "socket:[";

// Whether target is exactly "socket:[N]" with N in plain decimal (no
// leading zero) below 2^32: such a target is kept as N and written back
// the same.
bool CompactSocket(std::string_view target, std::uint32_t* inode) {
  if (!target.starts_with(kSocketPrefix) || !target.ends_with(']')) return false;
  std::string_view digits = target.substr(kSocketPrefix.size(), target.size() - kSocketPrefix.size() - 1);
  std::uint64_t n = 0;
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0') || !ParseDecimal(digits, &n) || n > UINT32_MAX) {
    return false;
  }
  *inode = static_cast<std::uint32_t>(n);
  return true;
}

// Reads the link name in the directory open as dirfd into buf, or into
// *long_target when it does not fit; the target is cut at a NUL byte.
// Nothing when the link cannot be read (the descriptor was closed).
std::optional<std::string_view> ReadFdLink(int dirfd, const char* name, std::span<char, PATH_MAX> buf,
                                           const std::string& dir, std::string* long_target) {
  const ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  std::string_view target(buf.data(), static_cast<std::size_t>(n));
  // The kernel writes at most PATH_MAX - 1 bytes for a descriptor's link;
  // a longer one (only a tree that imitates /proc can hold one) is read
  // again with a buffer that grows.
  if (target.size() == buf.size()) {
    if (os::ReadlinkAt(dirfd, name, dir, long_target)) return std::nullopt;
    target = *long_target;
  }
  return target.substr(0, target.find('\0'));
}

}  // namespace

void ForEachOpenFile(const ProcView& view, ns_pid pid, const std::function<void(std::string_view target)>& fn) {
  std::string dir = view.root + "/" + std::to_string(pid) + "/fd/";
  os::UniqueFd fd;
  Error err = os::OpenDir(dir, &fd);
  char buf[PATH_MAX];
  std::string long_target;

  // Each link is read as soon as the directory names it, in the directory's
  // own order (the descriptors' numeric order): the kernel finds the
  // descriptors fastest that way, some 10% faster for thousands of them than
  // in any later pass. What is read waits in 8 bytes per descriptor (a
  // socket's inode as a number, other targets in one buffer of text) and is
  // handed out in byte order of the names once all are read.
  struct Entry {
    std::uint32_t fd;     // with kSocket set when value is a socket's inode
    std::uint32_t value;  // the socket's inode, or where the target starts in texts
  };
  constexpr std::uint32_t kSocket = 1u << 31;
  constexpr std::uint32_t kUnread = UINT32_MAX;
  std::vector<Entry> entries;
  std::vector<char> texts;
  bool numbered = true;  // every name is a descriptor number
  if (!err) {
    // The kernel gives a descriptor directory's size as its number of
    // entries.
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) entries.reserve(std::min<std::size_t>(st.st_size, 1 << 16));
    err = os::ForEachDirEntry(fd.get(), dir, [&](const char* name, unsigned char) {
      std::uint32_t number;
      if (!numbered || !(numbered = ParseFdName(name, &number))) return;
      Entry e{number, kUnread};
      std::uint32_t inode;
      if (std::optional<std::string_view> target = ReadFdLink(fd.get(), name, buf, dir, &long_target)) {
        if (CompactSocket(*target, &inode)) {
          e = Entry{number | kSocket, inode};
        } else if (texts.size() <= UINT32_MAX - target->size() - 1) {
          e.value = static_cast<std::uint32_t>(texts.size());
          texts.insert(texts.end(), target->begin(), target->end());
          texts.push_back('\0');
        }
      }
      entries.push_back(e);
    });
  }
  if (err) {
    log::Warnln("Error opening ", dir, ":", err);
    return;
  }
  if (!numbered) {
    // Names that are no descriptor numbers: in byte order, one by one.
    os::DirNames names;
    if (Error listed = os::ReadDirNames(fd.get(), dir, &names)) {
      log::Warnln("Error opening ", dir, ":", listed);
      return;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (std::optional<std::string_view> target = ReadFdLink(fd.get(), names[i], buf, dir, &long_target)) fn(*target);
    }
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return DecimalTextLess(a.fd & ~kSocket, b.fd & ~kSocket); });
  char socket_text[kSocketPrefix.size() + 10 + 1];
  std::memcpy(socket_text, kSocketPrefix.data(), kSocketPrefix.size());
  for (const Entry& e : entries) {
    if (e.fd & kSocket) {
      char* end = fmt::format_to(socket_text + kSocketPrefix.size(), "{}]", e.value);
      fn(std::string_view(socket_text, static_cast<std::size_t>(end - socket_text)));
    } else if (e.value != kUnread) {
      fn(std::string_view(texts.data() + e.value));
    }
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
