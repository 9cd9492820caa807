#include "tools/check.h"

#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/ascii.h"
#include "core/format.h"
#include "core/os/os.h"
#include "core/os/passwd.h"
#include "tools/listeners.h"
#include "tools/peer.h"

namespace quellor::check {
namespace {

// The two capabilities the helper needs, and their text.
constexpr std::uint64_t kNeeded = (std::uint64_t{1} << CAP_DAC_READ_SEARCH) | (std::uint64_t{1} << CAP_SYS_PTRACE);
constexpr std::string_view kSetcap = "cap_dac_read_search,cap_sys_ptrace+ep";

// capabilities(7), by number.
constexpr std::string_view kCapabilityNames[] = {
    "chown",
    "dac_override",
    "dac_read_search",
    "fowner",
    "fsetid",
    "kill",
    "setgid",
    "setuid",
    "setpcap",
    "linux_immutable",
    "net_bind_service",
    "net_broadcast",
    "net_admin",
    "net_raw",
    "ipc_lock",
    "ipc_owner",
    "sys_module",
    "sys_rawio",
    "sys_chroot",
    "sys_ptrace",
    "sys_pacct",
    "sys_admin",
    "sys_boot",
    "sys_nice",
    "sys_resource",
    "sys_time",
    "sys_tty_config",
    "mknod",
    "lease",
    "audit_write",
    "audit_control",
    "setfcap",
    "mac_override",
    "mac_admin",
    "syslog",
    "wake_alarm",
    "block_suspend",
    "audit_read",
    "perfmon",
    "bpf",
    "checkpoint_restore",
};

constexpr std::string_view kServingWithout = "Serving without sandbox layers this kernel lacks: ";

std::uint32_t LittleEndian32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// The name from the passwd file, read as text (core/os/passwd.h: no NSS,
// which a static build cannot load); a user only a directory service knows
// shows as its number.
std::string UserName(uid_t uid) {
  if (Result<os::PasswdEntry> entry = os::LookUpPasswdEntry(uid); entry.ok()) {
    return fmt::format("{} (uid {})", entry->name, uid);
  }
  return fmt::format("uid {}", uid);
}

// The nine permission bits as ls writes them.
std::string ModeText(mode_t mode) {
  std::string out;
  for (int shift = 6; shift >= 0; shift -= 3) {
    out += (mode >> shift) & 4 ? 'r' : '-';
    out += (mode >> shift) & 2 ? 'w' : '-';
    out += (mode >> shift) & 1 ? 'x' : '-';
  }
  return out;
}

// A log line's level and message: "[quellor] 2026/01/02 03:04:05 [WARN] pid[7] message".
bool SplitLogLine(std::string_view line, std::string_view* level, std::string_view* message) {
  const std::size_t open = line.find(" [");
  if (open == std::string_view::npos) return false;
  const std::size_t close = line.find("] ", open);
  if (close == std::string_view::npos) return false;
  *level = line.substr(open + 2, close - open - 2);
  std::string_view rest = line.substr(close + 2);
  if (rest.starts_with("pid[")) {
    const std::size_t end = rest.find("] ");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  *message = rest;
  return true;
}

std::map<std::string, std::string> StatusFields(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::string status;
  if (os::ReadFile(fmt::format("/proc/{}/status", pid), 1 << 16, &status)) return fields;
  for (std::string_view line : StrSplit(status, "\n")) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields[std::string(line.substr(0, colon))] = std::string(StripAsciiWhitespace(line.substr(colon + 1)));
  }
  return fields;
}

std::uint64_t HexField(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return 0;
  std::uint64_t v = 0;
  for (char c : it->second) {
    if (!IsAsciiHexDigit(c)) return 0;
    v = (v << 4) | static_cast<std::uint64_t>(HexDigitValue(c));
  }
  return v;
}

std::string Field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

// The real user id of a process, from its status; nullopt once it is gone.
std::optional<uid_t> ProcessUid(std::int64_t pid) {
  std::string uid = Field(StatusFields(static_cast<pid_t>(pid)), "Uid");
  std::uint64_t v = 0;
  if (uid.empty() || !ParseDecimal(uid.substr(0, uid.find_first_of(" \t")), &v)) return std::nullopt;
  return static_cast<uid_t>(v);
}

// The users that own a listening TCP socket in this network namespace.
std::set<uid_t> ListeningUsers() {
  std::set<uid_t> uids;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string table;
    if (os::ReadFile(path, 64 << 20, &table)) continue;
    bool header = true;
    for (std::string_view line : StrSplit(table, "\n")) {
      if (std::exchange(header, false)) continue;
      std::vector<std::string_view> cols;
      for (std::string_view c : StrSplit(StripAsciiWhitespace(line), " ")) {
        if (!c.empty()) cols.push_back(c);
      }
      std::uint64_t uid = 0;
      if (cols.size() > 7 && cols[3] == "0A" && ParseDecimal(cols[7], &uid)) uids.insert(static_cast<uid_t>(uid));
    }
  }
  return uids;
}

// Whether the netlink socket of pid that speaks socket diagnostics has been
// used (/proc/net/netlink: a socket takes its process's id as its address
// when it first sends).
bool UsesSocketDiagnostics(pid_t pid) {
  std::string table;
  if (os::ReadFile("/proc/net/netlink", 16 << 20, &table)) return false;
  for (std::string_view line : StrSplit(table, "\n")) {
    std::vector<std::string_view> cols;
    for (std::string_view c : StrSplit(StripAsciiWhitespace(line), " ")) {
      if (!c.empty()) cols.push_back(c);
    }
    if (cols.size() > 2 && cols[1] == "4" && cols[2] == std::to_string(pid)) return true;
  }
  return false;
}

Finding Ok(std::string check, std::string found) { return Finding{std::move(check), true, std::move(found), ""}; }
Finding Problem(std::string check, std::string found, std::string todo) {
  return Finding{std::move(check), false, std::move(found), std::move(todo)};
}

Finding CapabilitiesFinding(const std::string& path) {
  const std::string todo = fmt::format("as root: setcap {} {}", kSetcap, path);
  char buf[64];
  ssize_t n = ::getxattr(path.c_str(), "security.capability", buf, sizeof buf);
  if (n < 0) {
    if (errno == ENODATA) return Problem("capabilities", "none on the file", todo);
    return Problem("capabilities", SystemError("getxattr", "security.capability", errno).message(), todo);
  }
  Result<FileCapabilities> caps = DecodeFileCapabilities(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!caps.ok()) return Problem("capabilities", caps.error().message(), todo);
  std::string text = CapabilityNames(caps->permitted) + (caps->effective ? "=ep" : "=p");
  if (caps->inheritable != 0) text += fmt::format(" (inheritable {})", CapabilityNames(caps->inheritable));
  if (caps->rootid && *caps->rootid != 0) {
    return Problem("capabilities",
                   fmt::format("{}, for the user namespace whose root is uid {} only", text, *caps->rootid), todo);
  }
  if ((caps->permitted & kNeeded) != kNeeded) {
    return Problem("capabilities", fmt::format("{}, without {}", text, CapabilityNames(kNeeded & ~caps->permitted)),
                   todo);
  }
  if (caps->permitted != kNeeded || caps->inheritable != 0) {
    return Problem("capabilities", fmt::format("{}, more than the helper needs", text), todo);
  }
  return Ok("capabilities", text);
}

std::string StartTodo(const std::string& message, const std::string& path) {
  if (message.find("must not run as root") != std::string::npos) return "run the check as the agent's user";
  if (message.find("File permissions") != std::string::npos) return fmt::format("as root: chmod 0500 {}", path);
  if (message.find("Permission denied") != std::string::npos) return "only the file's owner may run it (see owner)";
  return "see the helper's message";
}

// The helper's process reader: its child (reader.h of the helper).
pid_t ReaderOf(pid_t helper) {
  Result<std::vector<listeners::ProcessInfo>> all = listeners::ListProcesses("/proc", {});
  if (!all.ok()) return -1;
  for (const listeners::ProcessInfo& p : *all) {
    if (p.ppid == helper && p.pid > 0 && p.pid <= INT32_MAX) return static_cast<pid_t>(p.pid);
  }
  return -1;
}

Finding SandboxFinding(const std::map<std::string, std::string>& server,
                       const std::map<std::string, std::string>& reader, const StartupLog& startup) {
  auto lacks = [&](std::string_view layer) {
    return std::find(startup.missing_layers.begin(), startup.missing_layers.end(), layer) !=
           startup.missing_layers.end();
  };
  std::vector<std::string> problems;
  std::string todo;
  if (!startup.missing_layers.empty()) {
    std::string names;
    for (const std::string& l : startup.missing_layers) names += (names.empty() ? "" : ", ") + l;
    problems.push_back("the kernel lacks: " + names);
    todo = "Linux 4.3 or later, built with seccomp, has every layer";
  }
  // The serving process holds nothing; its process reader the two.
  if (HexField(server, "CapEff") != 0 || HexField(server, "CapPrm") != 0 || HexField(server, "CapInh") != 0 ||
      HexField(server, "CapAmb") != 0) {
    problems.push_back(fmt::format("the serving process holds {}", CapabilityNames(HexField(server, "CapPrm"))));
  }
  if (reader.empty()) {
    problems.push_back("no process reader found");
  } else {
    const std::uint64_t effective = HexField(reader, "CapEff");
    const std::uint64_t permitted = HexField(reader, "CapPrm");
    if (effective != kNeeded || permitted != kNeeded) {
      problems.push_back(fmt::format("the process reader serves with {} instead of {}", CapabilityNames(effective),
                                     CapabilityNames(kNeeded)));
      if (Field(StatusFields(::getpid()), "NoNewPrivs") == "1") {
        todo =
            "this check runs with no_new_privs, under which file capabilities do not apply: run it (and the "
            "agent) without";
      } else if (todo.empty()) {
        todo = "see capabilities";
      }
    }
    if (HexField(reader, "CapInh") != 0 || HexField(reader, "CapAmb") != 0) {
      problems.push_back("inheritable or ambient capabilities in the process reader");
    }
  }
  for (const auto* status : {&server, &reader}) {
    if (status->empty()) continue;
    const char* who = status == &server ? "the serving process" : "the process reader";
    if (Field(*status, "NoNewPrivs") != "1" && !lacks("no_new_privs")) problems.push_back(fmt::format("no no_new_privs in {}", who));
    if (Field(*status, "Seccomp") != "2" && !lacks("system-call filter")) {
      problems.push_back(fmt::format("no system-call filter in {} (a sanitizer build?)", who));
      if (todo.empty()) todo = "install a release build";
    }
  }
  if (problems.empty()) {
    return Ok("sandbox", fmt::format("serving process: no capability; process reader: {} only (inheritable and "
                                     "ambient sets empty); both no_new_privs and a system-call filter",
                                     CapabilityNames(kNeeded)));
  }
  std::string found;
  for (const std::string& p : problems) found += (found.empty() ? "" : "; ") + p;
  return Problem("sandbox", found, todo.empty() ? "see the helper's lines" : todo);
}

struct Candidate {
  listeners::ProcessInfo process;
  uid_t uid = 0;
};

// The command name is the process's own choice: control characters in it
// are shown escaped.
std::string Describe(const Candidate& c) {
  std::string command;
  AppendControlEscaped(&command, c.process.command);
  return fmt::format("process {} ({}) of {}", c.process.pid, command, UserName(c.uid));
}

// Asks a second helper about processes of other users; also tells the route.
void OtherUsersFindings(const std::string& path, const StartupLog& startup, std::vector<Finding>* findings) {
  const uid_t me = ::geteuid();
  const std::set<uid_t> listening = ListeningUsers();
  Result<std::vector<listeners::ProcessInfo>> all = listeners::ListProcesses("/proc", {});
  std::vector<Candidate> first, rest;
  if (all.ok()) {
    for (const listeners::ProcessInfo& p : *all) {
      std::optional<uid_t> uid = ProcessUid(p.pid);
      if (!uid || *uid == me) continue;
      Candidate c{p, *uid};
      (p.pid == 1 || listening.contains(*uid) ? first : rest).push_back(std::move(c));
    }
  }
  // Without another user's listening socket, no answer can show a reading;
  // a few processes still show whether their descriptors open.
  constexpr std::size_t kSome = 16;
  std::vector<Candidate> asked = first;
  for (std::size_t i = 0; i < rest.size() && asked.size() < first.size() + kSome; ++i) asked.push_back(rest[i]);

  Result<std::unique_ptr<peer::Helper>> started = peer::Helper::Start(path, {}, false);
  if (!started.ok()) {
    findings->push_back(Problem("other users", started.error().message(), "see start"));
    return;
  }
  peer::Helper& helper = **started;
  // Our own process first: every request reads the host's listening
  // sockets, so the route shows even without other processes. Then a few
  // dozen at a time, until one shows the helper read it (a listening
  // process of another user).
  constexpr std::size_t kBatch = 64;
  std::vector<listeners::ProcessInfo> procs = {{.pid = ::getpid(), .ppid = ::getppid(), .command = "quellorctl"}};
  std::optional<Candidate> read;
  listeners::Listener row;
  Error err;
  for (std::size_t at = 0; at == 0 || (at < asked.size() && !read); at += kBatch) {
    for (std::size_t i = at; i < std::min(at + kBatch, asked.size()); ++i) procs.push_back(asked[i].process);
    Result<std::vector<listeners::Listener>> rows = listeners::AskListeners(helper, procs, false);
    if (!rows.ok()) {
      err = rows.error();
      break;
    }
    for (const listeners::Listener& r : *rows) {
      auto c =
          std::find_if(asked.begin(), asked.end(), [&](const Candidate& a) { return a.process.pid == r.process.pid; });
      if (c != asked.end()) {
        read = *c;
        row = r;
        break;
      }
    }
    procs.clear();
  }
  const bool diag = UsesSocketDiagnostics(helper.pid());
  Error closed = helper.Close();
  if (err || closed) {
    findings->push_back(Problem("other users", (err ? err : closed).message(), "see start"));
    return;
  }
  const auto unreadable = UnreadableProcesses(helper.log());
  auto unread = [&](std::int64_t pid) {
    return std::any_of(unreadable.begin(), unreadable.end(), [&](const auto& u) { return u.first == pid; });
  };
  if (read) {
    std::string binds;
    for (const std::string& b : row.bind) binds += (binds.empty() ? "" : ",") + b;
    std::string text = fmt::format("read {}: listens on {}", Describe(*read), binds);
    // Process 1 may be a container's or a sandbox's own init that nobody reads.
    if (read->process.pid != 1 && unread(1)) text += "; process 1 could not be read";
    findings->push_back(Ok("other users", text));
  } else if (asked.empty()) {
    findings->push_back(Problem("other users", "no process of another user is visible here",
                                "cannot tell; /proc mounted with hidepid hides them from this user"));
  } else if (std::all_of(asked.begin(), asked.end(), [&](const Candidate& c) { return unread(c.process.pid); })) {
    findings->push_back(Problem("other users",
                                fmt::format("cannot read {}: {}", Describe(asked.front()), unreadable.front().second),
                                "the helper needs cap_dac_read_search and cap_sys_ptrace (see capabilities and "
                                "sandbox)"));
  } else if (listening.empty()) {
    findings->push_back(Ok("other users",
                           "not shown: nothing listens on TCP in this network namespace, so the "
                           "helper looks at no descriptors"));
  } else {
    const auto opened =
        std::count_if(asked.begin(), asked.end(), [&](const Candidate& c) { return !unread(c.process.pid); });
    findings->push_back(Ok("other users", fmt::format("opened the descriptors of {} of {} processes of other users; "
                                                      "none was found listening, so no answer shows more",
                                                      opened, asked.size())));
  }
  std::string route = diag ? "the host's listening sockets through socket diagnostics"
                           : "the host's listening sockets through the text tables /proc/net/tcp and /proc/net/tcp6 "
                             "(socket diagnostics unavailable)";
  route += startup.namespace_lines.empty() ? "; namespace support on" : "; namespace support off";
  findings->push_back(Ok("route", route));
}

}  // namespace

Result<FileCapabilities> DecodeFileCapabilities(std::string_view a) {
  if (a.size() < 4) return Error(ErrorCode::kInvalid, "security.capability: too short");
  const std::uint32_t magic = LittleEndian32(a, 0);
  FileCapabilities caps;
  caps.effective = (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0;
  std::size_t pairs = 0;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      pairs = 1;
      if (a.size() != XATTR_CAPS_SZ_1) pairs = 0;
      break;
    case VFS_CAP_REVISION_2:
      pairs = a.size() == XATTR_CAPS_SZ_2 ? 2 : 0;
      break;
    case VFS_CAP_REVISION_3:
      pairs = a.size() == XATTR_CAPS_SZ_3 ? 2 : 0;
      if (pairs) caps.rootid = LittleEndian32(a, 4 + 8 * 2);
      break;
    default:
      return Error(ErrorCode::kInvalid, fmt::format("security.capability: unknown revision {:#x}", magic >> 24));
  }
  if (pairs == 0) return Error(ErrorCode::kInvalid, fmt::format("security.capability: {} bytes", a.size()));
  for (std::size_t i = 0; i < pairs; ++i) {
    caps.permitted |= std::uint64_t{LittleEndian32(a, 4 + 8 * i)} << (32 * i);
    caps.inheritable |= std::uint64_t{LittleEndian32(a, 8 + 8 * i)} << (32 * i);
  }
  return caps;
}

std::string CapabilityNames(std::uint64_t set) {
  std::string out;
  for (int cap = 0; cap < 64; ++cap) {
    if (!(set & (std::uint64_t{1} << cap))) continue;
    if (!out.empty()) out += ',';
    out += "cap_";
    out += static_cast<std::size_t>(cap) < std::size(kCapabilityNames) ? std::string(kCapabilityNames[cap])
                                                                       : std::to_string(cap);
  }
  return out.empty() ? "none" : out;
}

StartupLog ReadStartupLog(std::string_view log) {
  StartupLog out;
  for (std::string_view line : StrSplit(log, "\n")) {
    std::string_view level, message;
    if (!SplitLogLine(line, &level, &message) || (level != "WARN" && level != "ERROR")) continue;
    if (level == "WARN" && message.starts_with(kServingWithout)) {
      for (std::string_view layer : StrSplit(message.substr(kServingWithout.size()), ", ")) {
        out.missing_layers.emplace_back(layer);
      }
    } else if (message.find("ns/net") != std::string_view::npos) {
      out.namespace_lines.emplace_back(message);
    } else {
      out.other_warnings.emplace_back(message);
    }
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> UnreadableProcesses(std::string_view log) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (std::string_view line : StrSplit(log, "\n")) {
    std::string_view level, message;
    if (!SplitLogLine(line, &level, &message) || level != "WARN" || !message.starts_with("Error opening")) continue;
    if (message.find("Permission denied") == std::string_view::npos &&
        message.find("Operation not permitted") == std::string_view::npos) {
      continue;
    }
    const std::size_t at = message.find("/proc/");
    if (at == std::string_view::npos) continue;
    std::string_view rest = message.substr(at + 6);
    std::uint64_t pid = 0;
    if (!ParseDecimal(rest.substr(0, rest.find('/')), &pid)) continue;
    out.emplace_back(static_cast<std::int64_t>(pid), std::string(message));
  }
  return out;
}

std::string FindingsText(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += fmt::format("{:<8} {}: {}", f.ok ? "ok" : "problem", f.check, f.found);
    if (!f.ok && !f.todo.empty()) out += "; fix: " + f.todo;
    out += '\n';
  }
  return out;
}

std::string FindingsJson(const std::string& helper, const std::vector<Finding>& findings) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  bool all_ok = true;
  for (const Finding& f : findings) {
    all_ok = all_ok && f.ok;
    checks.push_back({{"check", f.check}, {"ok", f.ok}, {"found", f.found}, {"todo", f.todo}});
  }
  nlohmann::ordered_json doc = {{"ok", all_ok}, {"helper", helper}, {"checks", checks}};
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<Finding> CheckHelper(const std::string& path, std::string_view found) {
  std::vector<Finding> findings;
  const uid_t me = ::geteuid();
  if (me == 0) {
    findings.push_back(Problem("user", "running as root, which the helper refuses",
                               "run the check as the agent's user, e.g. sudo -u harnwick quellorctl check"));
  } else {
    findings.push_back(Ok("user", UserName(me)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    findings.push_back(Problem("helper", SystemError("stat", path, errno).message(),
                               "install the package, or name the helper with --helper PATH"));
    return findings;
  }
  findings.push_back(Ok("helper", fmt::format("{} ({})", path, found)));
  if (st.st_uid == me) {
    findings.push_back(Ok("owner", UserName(st.st_uid)));
  } else {
    findings.push_back(
        Problem("owner", fmt::format("{}, not {}: only the owner may run it", UserName(st.st_uid), UserName(me)),
                fmt::format("as root: chown to the agent's user, then chmod 0500 and setcap {} (chown clears the "
                            "capabilities); for the package, set QUELLOR_USER in /etc/default/quellor and run "
                            "dpkg-reconfigure quellor",
                            kSetcap)));
  }
  const std::string mode = ModeText(st.st_mode);
  if (!S_ISREG(st.st_mode)) {
    findings.push_back(Problem("mode", "not a regular file", "install the helper"));
  } else if (mode != "r-x------") {
    findings.push_back(Problem("mode", fmt::format("{}; the helper starts only with r-x------", mode),
                               fmt::format("as root: chmod 0500 {}", path)));
  } else {
    findings.push_back(Ok("mode", mode));
  }
  findings.push_back(CapabilitiesFinding(path));

  // First start: the version, the status while serving, the start-up lines.
  Result<std::unique_ptr<peer::Helper>> started = peer::Helper::Start(path, {}, false);
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> reader_status;
  std::string startup;
  Error err = started.error();
  if (started.ok()) {
    peer::Helper& helper = **started;
    Result<types::GetVersionResponse> version = helper.Version();
    if (version.ok()) {
      status = StatusFields(helper.pid());
      if (pid_t reader = ReaderOf(helper.pid()); reader > 0) reader_status = StatusFields(reader);
    }
    Error closed = helper.Close();
    err = !version.ok() ? version.error() : closed;
    if (!err) findings.push_back(Ok("start", fmt::format("answers version {}", version->Version)));
    startup = helper.log();
  }
  if (err) {
    findings.push_back(Problem("start", err.message(), StartTodo(err.message(), path)));
    return findings;
  }
  const StartupLog log = ReadStartupLog(startup);
  findings.push_back(SandboxFinding(status, reader_status, log));
  OtherUsersFindings(path, log, &findings);
  if (log.namespace_lines.empty()) {
    findings.push_back(Ok("containers",
                          "the helper did not say it cannot examine the network namespace of process 1: processes "
                          "in containers are examined through their own tables"));
  } else {
    std::string lines;
    for (const std::string& l : log.namespace_lines) lines += (lines.empty() ? "" : "; ") + l;
    findings.push_back(Problem("containers", lines,
                               "the helper must be able to examine /proc/1/ns/net: run it in the host's PID "
                               "namespace, with /proc mounted without hidepid"));
  }
  if (!log.other_warnings.empty()) {
    std::string lines;
    for (const std::string& l : log.other_warnings) lines += (lines.empty() ? "" : "; ") + l;
    findings.push_back(Problem("warnings", lines, "see the helper's lines"));
  }
  return findings;
}

}  // namespace quellor::check
