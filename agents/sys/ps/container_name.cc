#include "agents/sys/ps/container_name.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/sys/ps/proc_files.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/utf8.h"
#include "log/log.h"

namespace quellor::ps {
namespace {

// At most this much of a process's control-group file is read: a line per
// hierarchy, each path at most a page long.
constexpr std::size_t kMaxControlGroupBytes = 1024 * 1024;

// Each text the diagnostic quotes from the process (a host name, an id, a
// path) is cut to this many bytes: it comes from whoever runs the process,
// and the environment alone can hold megabytes. What a source keeps of a
// HOSTNAME value is enough for that cut.
constexpr std::size_t kMaxQuotedBytes = 256;
static_assert(EnvironValue::kHeadBytes == kMaxQuotedBytes + 1);
constexpr std::string_view kLxcSuffix = "/system.slice/";
constexpr std::string_view kForbiddenNameChars = "@=:,";

// A container source in the devices control group: its marker, and the word
// that names it in the diagnostic.
struct ControlGroupSource {
  std::string_view marker;
  std::string_view name;
};
constexpr ControlGroupSource kDocker = {":devices:/docker/", "docker"};
constexpr ControlGroupSource kLxc = {":devices:/lxc/", "lxc"};

// Container ids in control-group paths, where runtimes of today put them:
// under docker/ or kubepods (cgroupfs driver), or in a systemd scope named
// after the runtime. A runtime's monitor scope (crio-conmon-, libpod-conmon-)
// holds no container and never matches.
constexpr std::size_t kContainerIdLength = 64;
constexpr std::string_view kScopePrefixes[] = {"docker-", "cri-containerd-", "crio-", "libpod-"};
constexpr std::string_view kScopeSuffix = ".scope";

bool IsContainerId(std::string_view s) { return s.size() == kContainerIdLength && IsAllHexDigits(s); }

// The container id that one element of a control-group path names, given the
// element above it and whether an element "kubepods" lies anywhere above.
std::optional<std::string_view> ContainerIdOfElement(std::string_view element, std::string_view parent,
                                                     bool under_kubepods) {
  if (IsContainerId(element)) {
    if (parent == "docker" || under_kubepods) return element;
    return std::nullopt;
  }
  if (!element.ends_with(kScopeSuffix)) return std::nullopt;
  for (std::string_view prefix : kScopePrefixes) {
    if (!element.starts_with(prefix)) continue;
    std::string_view id = element.substr(prefix.size(), element.size() - prefix.size() - kScopeSuffix.size());
    if (IsContainerId(id)) return id;
  }
  return std::nullopt;
}

// The container id of the deepest element of an absolute control-group path
// that names one; elements below it (a container's own init.scope or
// sub-groups) are passed over. One pass over the path.
std::optional<std::string_view> ContainerIdInPath(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::optional<std::string_view> deepest;
  std::string_view parent;
  bool under_kubepods = false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view element = path.substr(start, end - start);
    if (auto id = ContainerIdOfElement(element, parent, under_kubepods)) deepest = id;
    under_kubepods = under_kubepods || element == "kubepods";
    parent = element;
    start = end + 1;
  }
  return deepest;
}

// Whether a control-group line's controller list (its second field, names
// joined by commas) holds "devices".
bool ListsDevices(std::string_view controllers) {
  for (;;) {
    auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "devices") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

// A container id from the paths of a control-group file: the unified
// hierarchy's line ("0::<path>") first, then the v1 devices line
// ("<n>:devices:<path>", n at least 1). Only whole lines (ending in a line
// feed) count; the first line of each kind decides for its kind.
std::optional<std::string_view> ContainerIdInControlGroups(std::string_view content) {
  std::optional<std::string_view> unified, devices;
  while (!unified || !devices) {
    auto lf = content.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf + 1);
    auto colon1 = line.find(':');
    auto colon2 = colon1 == std::string_view::npos ? colon1 : line.find(':', colon1 + 1);
    if (colon2 == std::string_view::npos) continue;
    std::string_view hierarchy = line.substr(0, colon1);
    std::string_view controllers = line.substr(colon1 + 1, colon2 - colon1 - 1);
    std::string_view path = line.substr(colon2 + 1);
    std::uint64_t n = 0;
    if (!ParseDecimal(hierarchy, &n)) continue;
    if (n == 0 && controllers.empty()) {
      if (!unified) unified = path;
    } else if (n >= 1 && ListsDevices(controllers)) {
      if (!devices) devices = path;
    }
  }
  for (const auto& path : {unified, devices}) {
    if (!path) continue;
    if (auto id = ContainerIdInPath(*path)) return id;
  }
  return std::nullopt;
}

// Finds the marker of source in a control-group file and returns the rest of
// its line: the marker must not open the content, the line's first field must
// be a number of at least 1, and the line must end in a line feed. Otherwise
// appends the piece that names the failed check ("/docker/ not found",
// "docker parse LN", "docker parse EOL") to *diag and returns nothing.
std::optional<std::string_view> FindMarkerLine(std::string_view content, const ControlGroupSource& source,
                                               std::string* diag) {
  auto at = content.find(source.marker);
  if (at == std::string_view::npos || at == 0) {
    diag->append("/").append(source.name).append("/ not found");
    return std::nullopt;
  }
  auto prev_lf = content.rfind('\n', at);
  std::size_t line_start = prev_lf == std::string_view::npos ? 0 : prev_lf + 1;
  std::int64_t n = 0;
  if (!ParseSignedDecimal(content.substr(line_start, at - line_start), &n) || n < 1) {
    diag->append(source.name).append(" parse LN");
    return std::nullopt;
  }
  std::size_t from = at + source.marker.size();
  auto lf = content.find('\n', from);
  if (lf == std::string_view::npos) {
    diag->append(source.name).append(" parse EOL");
    return std::nullopt;
  }
  return content.substr(from, lf - from);
}

// Appends a text taken from the process to the diagnostic: at most
// kMaxQuotedBytes of it, then "...(N more bytes)" if it was longer, with
// control bytes and bytes that are not UTF-8 escaped so that the line that
// logs it stays one plain line.
// length is the whole text's, of which text holds at least the first
// kMaxQuotedBytes + 1 bytes.
void AppendQuotedPiece(std::string* diag, std::string_view text, std::uint64_t length) {
  std::size_t keep = CutAtCharacter(text, kMaxQuotedBytes);
  AppendControlEscaped(diag, text.substr(0, keep));
  if (keep < length) diag->append("...(").append(std::to_string(length - keep)).append(" more bytes)");
}
void AppendQuotedPiece(std::string* diag, std::string_view text) { AppendQuotedPiece(diag, text, text.size()); }

}  // namespace

Result<std::string> getContainerName(const ProcView& view, ns_pid pid) {
  if (view.host_ns == 0) return Error(ErrorCode::kNotFound, "no NS support");
  return ContainerNameOf(view, view.Source().Look(pid, kLookNaming));
}

Result<std::string> ContainerNameOf(const ProcView& view, const ProcessLook& look) {
  if (view.host_ns == 0) return Error(ErrorCode::kNotFound, "no NS support");
  const ProcSource& source = view.Source();
  const ns_pid pid = look.pid;
  std::string diag;

  // The environment: the first HOSTNAME entry decides. One that does not
  // end within the bound counts as none.
  const Result<EnvironEntry>& env = look.hostname;
  if (!env.ok()) {
    diag = "environ not found";
  } else if (env->value) {
    std::optional<std::string_view> id = env->value->Core();
    if (id && id->size() == 12 && IsAllHexDigits(*id)) return "HN=" + AsciiStrToLower(*id);
    diag = "invalid environ.HOSTNAME ";
    AppendQuotedPiece(&diag, env->value->head, env->value->length);
  } else {
    if (env->cut) {
      log::Debugf("pid {}: no whole HOSTNAME entry in the first {} bytes of its environment; read no further", pid,
                  kMaxEnvironBytes);
    }
    diag = "environ.HOSTNAME not found ";
  }
  diag += "; ";

  Result<WholeLines> lines = Error(ErrorCode::kNotFound, "cgroup not opened");
  if (look.cgroup.ok()) {
    lines = ReadWholeLines(look.cgroup->get(), source.FilePath(pid, ProcFile::kCgroup), kMaxControlGroupBytes);
  }
  if (!lines.ok()) {
    diag += "cgroup not found";
    return Error(ErrorCode::kNotFound, std::move(diag));
  }
  if (lines->cut) {
    log::Debugf("pid {}: control groups longer than {} bytes; the lines past them are left out", pid,
                kMaxControlGroupBytes);
  }
  const std::string& content = lines->text;

  // A docker container id.
  if (std::optional<std::string_view> id = FindMarkerLine(content, kDocker, &diag)) {
    if (id->size() != 64) {
      diag += "docker id expected len 64: ";
      AppendQuotedPiece(&diag, *id);
    } else if (!IsAllHexDigits(*id)) {
      diag += "docker id invalid hex: ";
      AppendQuotedPiece(&diag, *id);
    } else {
      return "HN=" + AsciiStrToLower(id->substr(0, 12));
    }
  }
  diag += "; ";

  // An lxc container name.
  if (std::optional<std::string_view> rest = FindMarkerLine(content, kLxc, &diag)) {
    auto slash = rest->find('/');
    if (slash == std::string_view::npos || slash == 0) {
      diag += "lxc parse no '/' suffix: ";
      AppendQuotedPiece(&diag, *rest);
    } else if (!rest->substr(slash).starts_with(kLxcSuffix)) {
      diag += "lxc invalid suffix: ";
      AppendQuotedPiece(&diag, *rest);
    } else {
      std::string_view name = StripAsciiWhitespace(rest->substr(0, slash));
      if (name.find_first_of(kForbiddenNameChars) == std::string_view::npos &&
          !view.local_names.Contains(AsciiStrToLower(name))) {
        return "LX=" + std::string(name);
      }
      diag += "lxc invalid id: ";
      AppendQuotedPiece(&diag, name);
      diag += " suffix: ";
      AppendQuotedPiece(&diag, *rest);
    }
  }

  // A container id in the control-group paths of the unified hierarchy or of
  // the devices controller: the containers of systemd-driven runtimes,
  // Kubernetes and Podman. Tried last, so that it never changes what the
  // sources above decide, and it adds nothing to the diagnostic.
  if (std::optional<std::string_view> id = ContainerIdInControlGroups(content)) {
    return "HN=" + AsciiStrToLower(id->substr(0, 12));
  }
  return Error(ErrorCode::kNotFound, std::move(diag));
}

}  // namespace quellor::ps
