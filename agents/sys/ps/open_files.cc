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

}  // namespace

void ForEachOpenFile(const ProcView& view, ns_pid pid, const std::function<void(std::string_view target)>& fn) {
  ProcSource& source = view.Source();
  // The links come in the directory's own order (the descriptors' numeric
  // order), in which the kernel finds them fastest: some 10% faster for
  // thousands of them than in any later pass. What is read waits in 8 bytes
  // per descriptor (a socket's inode as a number, other targets in one
  // buffer of text) and is handed out in byte order of the names once all
  // are read.
  struct Entry {
    std::uint32_t fd;     // with kSocket set when value is a socket's inode
    std::uint32_t value;  // the socket's inode, or where the target starts in texts
  };
  constexpr std::uint32_t kSocket = 1u << 31;
  constexpr std::uint32_t kUnread = UINT32_MAX;
  std::vector<Entry> entries;
  std::vector<char> texts;
  bool cut = false;
  Error err = source.ListDescriptorLinks(
      pid,
      [&](std::uint32_t number, std::string_view target) {
        Entry e{number, kUnread};
        std::uint32_t inode;
        if (CompactSocket(target, &inode)) {
          e = Entry{number | kSocket, inode};
        } else if (texts.size() <= UINT32_MAX - target.size() - 1) {
          e.value = static_cast<std::uint32_t>(texts.size());
          texts.insert(texts.end(), target.begin(), target.end());
          texts.push_back('\0');
        }
        entries.push_back(e);
      },
      &cut);
  if (err) {
    log::Warnln("Error opening ", source.DescriptorDir(pid), ":", err);
    return;
  }
  if (cut) {
    log::Warnf("pid {} has more than {} open descriptors; the others are not looked at", pid, kMaxDescriptorLinks);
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
