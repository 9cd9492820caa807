/*
 * Finds the network namespace of process 1 and derives a container tag for a process from its
 * files under the proc root. EnableNamespaces stores the inode and HostNamespaceInode returns it;
 * getContainerName goes by the view's own host_ns instead and gives up at once when that is 0. It
 * tries environ first, then a docker line and an lxc line of cgroup, and stops at the first valid
 * tag. The reasons of the sources that failed are gathered in one text, which becomes the error
 * when none works.
 */
#include "agents/sys/ps/namespaces.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "agents/sys/os_release.h"
#include "core/format.h"
#include "core/os/os.h"
#include "core/version/version.h"

namespace quellor::ps {
namespace {

ns_inode g_host_ns = 0;

// The environment and the control groups of a process are read whole, up to
// this size. The kernel caps a process's arguments and environment together at
// 6 MiB, and control-group files are far smaller.
constexpr std::size_t kMaxProcFileBytes = 8 * 1024 * 1024;

constexpr std::string_view kHostnameKey = "HOSTNAME=";
// The colon in front makes devices the whole controller field: 4:devices:/docker/ matches,
// 4:cpu,devices:/docker/ does not.
constexpr std::string_view kDockerMarker = ":devices:/docker/";
constexpr std::string_view kLxcMarker = ":devices:/lxc/";
constexpr std::string_view kLxcSuffix = "/system.slice/";
constexpr std::string_view kForbiddenNameChars = "@=:,";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Strip(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// True for an empty text as well, so callers check the length too.
bool IsHex(std::string_view s) {
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer with an optional sign, fitting in 64 bits.
bool ParseInt(std::string_view s, std::int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With the positive limit 9223372036854775807 and
    // v at 922337203685477580, a digit 7 passes, as (limit - 7) / 10 equals v, while 8 gives a
    // quotient one lower and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// FindMarkerLine sets *rest only with kOk; the other results leave it as it was.
enum class LineCheck { kOk, kMissing, kLeadingNumber, kNoLineFeed };

// Finds marker in a control-group file and the rest of its line: the marker
// must not open the content, the line's first field must be a number of at
// least 1, and the line must end in a line feed.
LineCheck FindMarkerLine(std::string_view content, std::string_view marker, std::string_view* rest) {
  auto at = content.find(marker);
  if (at == std::string_view::npos || at == 0) return LineCheck::kMissing;
  // Only the marker's first occurrence is examined. In "1:cpu:/\n4:devices:/docker/ab\n" the line
  // starts after the first line feed, the text before the marker is "4", and rest becomes "ab".
  auto prev_lf = content.rfind('\n', at);
  std::size_t line_start = prev_lf == std::string_view::npos ? 0 : prev_lf + 1;
  std::int64_t n = 0;
  if (!ParseInt(content.substr(line_start, at - line_start), &n) || n < 1) return LineCheck::kLeadingNumber;
  std::size_t from = at + marker.size();
  auto lf = content.find('\n', from);
  if (lf == std::string_view::npos) return LineCheck::kNoLineFeed;
  *rest = content.substr(from, lf - from);
  return LineCheck::kOk;
}

}  // namespace

ns_inode HostNamespaceInode() { return g_host_ns; }

// 0 covers every failure: a release that cannot be read or parsed, a kernel older than 3.0.0, or a
// namespace of process 1 that cannot be examined.
ns_inode DetectHostNamespace(std::string_view proc_root) {
  std::string release;
  if (sys::GetOsRelease(&release, proc_root)) return 0;
  version::Version v;
  if (version::NewGeneric(release, &v)) return 0;
  if (version::Compare(v, version::Version("3.0.0")) < 0) return 0;
  return getNetNamespaceInode(ProcView{.root = std::string(proc_root)}, 1);
}

void EnableNamespaces() {
  // A success is kept for good; after a failure the value is still 0, so a later call tries again.
  if (g_host_ns != 0) return;
  g_host_ns = DetectHostNamespace("/proc");
}

ns_inode getNetNamespaceInode(const ProcView& view, ns_pid pid) {
  std::string path = view.root + "/" + std::to_string(pid) + "/ns/net";
  struct stat st;
  // stat follows the link, so st_ino is that of the namespace itself and equal for processes that
  // share one.
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

Error getContainerName(const ProcView& view, ns_pid pid, std::string* tag) {
  tag->clear();
  if (view.host_ns == 0) return Error("no NS support");
  const std::string dir = view.root + "/" + std::to_string(pid) + "/";
  std::string diag;

  // The environment: the first HOSTNAME entry decides.
  std::string content;
  if (os::ReadFile(dir + "environ", kMaxProcFileBytes, &content)) {
    diag = "environ not found";
  } else {
    bool found = false;
    std::string_view rest = content;
    while (!found) {
      auto nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      if (entry.substr(0, kHostnameKey.size()) == kHostnameKey) {
        // Set before the value is checked, so an unusable one also ends the walk; the control
        // groups are tried next.
        found = true;
        std::string_view value = entry.substr(kHostnameKey.size());
        std::string_view id = Strip(value);
        if (id.size() == 12 && IsHex(id)) {
          *tag = "HN=" + Lower(id);
          return Error();
        }
        diag = "invalid environ.HOSTNAME ";
        AppendControlEscaped(&diag, value);
      }
      // Reached with the last entry already looked at, whether or not it ends in a NUL.
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    if (!found) diag = "environ.HOSTNAME not found ";
  }
  diag += "; ";

  if (os::ReadFile(dir + "cgroup", kMaxProcFileBytes, &content)) {
    diag += "cgroup not found";
    return Error(std::move(diag));
  }

  // A docker container id.
  std::string_view rest;
  switch (FindMarkerLine(content, kDockerMarker, &rest)) {
    case LineCheck::kMissing:
      diag += "/docker/ not found";
      break;
    case LineCheck::kLeadingNumber:
      diag += "docker parse LN";
      break;
    case LineCheck::kNoLineFeed:
      diag += "docker parse EOL";
      break;
    case LineCheck::kOk:
      // The tag keeps the first 12 of the 64 digits, the same form that a HOSTNAME gives.
      if (rest.size() != 64) {
        diag += "docker id expected len 64: ";
        AppendControlEscaped(&diag, rest);
      } else if (!IsHex(rest)) {
        diag += "docker id invalid hex: ";
        AppendControlEscaped(&diag, rest);
      } else {
        *tag = "HN=" + Lower(rest.substr(0, 12));
        return Error();
      }
      break;
  }
  diag += "; ";

  // An lxc container name.
  switch (FindMarkerLine(content, kLxcMarker, &rest)) {
    case LineCheck::kMissing:
      diag += "/lxc/ not found";
      break;
    case LineCheck::kLeadingNumber:
      diag += "lxc parse LN";
      break;
    case LineCheck::kNoLineFeed:
      diag += "lxc parse EOL";
      break;
    case LineCheck::kOk: {
      auto slash = rest.find('/');
      // For "web01/system.slice/x" slash is 5, the text from there starts with the suffix, and the
      // tag is "LX=web01". A slash at 0 would leave an empty name.
      if (slash == std::string_view::npos || slash == 0) {
        diag += "lxc parse no '/' suffix: ";
        AppendControlEscaped(&diag, rest);
        break;
      }
      if (rest.substr(slash).substr(0, kLxcSuffix.size()) != kLxcSuffix) {
        diag += "lxc invalid suffix: ";
        AppendControlEscaped(&diag, rest);
        break;
      }
      std::string_view name = Strip(rest.substr(0, slash));
      // Lower case serves the comparison only; the tag keeps the name as written.
      if (name.find_first_of(kForbiddenNameChars) != std::string_view::npos || IsLocalHostName(Lower(name))) {
        diag += "lxc invalid id: ";
        AppendControlEscaped(&diag, name);
        diag += " suffix: ";
        AppendControlEscaped(&diag, rest);
        break;
      }
      *tag = "LX=" + std::string(name);
      return Error();
    }
  }
  return Error(std::move(diag));
}

}  // namespace quellor::ps
