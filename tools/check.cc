/*
 * Judges a helper binary by gathering findings, first from the file itself and then from two short
 * runs of it. A path that cannot be examined, or a failed first run, ends the list early, since
 * what follows would have nothing to work on; other problems are recorded and the checks go on.
 * The first run supplies two process status snapshots, which must be taken before the helper is
 * closed, and a log that is parsed after it. That parsed log feeds the sandbox, route, containers
 * and warnings findings. The second run sends real requests about other users' processes and
 * combines the answers with what its own log says it could not read.
 */
#include "tools/check.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "agents/quellor/types/check_exe.h"
#include "core/format.h"
#include "core/os/capability_set.h"
#include "core/os/passwd.h"
#include "tools/file_capabilities.h"
#include "tools/helper_log.h"
#include "tools/listeners.h"
#include "tools/net_tables.h"
#include "tools/peer.h"
#include "tools/proc_status.h"

namespace quellor::check {
namespace {

// The capabilities the helper needs as setcap takes them:
// "cap_dac_read_search,cap_sys_ptrace+ep".
std::string SetcapText() { return CapabilityNames(os::kReaderCapabilities) + "+ep"; }

// The name from the passwd file, read as text (core/os/passwd.h: no NSS,
// which a static build cannot load); a user only a directory service knows
// shows as its number.
std::string UserName(uid_t uid) {
  // A failed lookup of whatever kind falls back to the bare number, so the findings always have
  // some text for a user.
  if (Result<os::PasswdEntry> entry = os::LookUpPasswdEntry(uid); entry.ok()) {
    return fmt::format("{} (uid {})", entry->name, uid);
  }
  return fmt::format("uid {}", uid);
}

// The tests run from missing to excessive, and the order matters: once the needed bits are known
// to be present, a permitted set that differs from them can only hold more. A problem found here
// does not keep the caller from trying to start the helper.
Finding CapabilitiesFinding(const std::string& path) {
  const std::string todo = fmt::format("as root: setcap {} {}", SetcapText(), path);
  Result<FileCapabilities> caps = ReadFileCapabilities(path);
  // Tested before the general failure because a file without the attribute is an ordinary case
  // that deserves plainer words than the system's message. ReadFileCapabilities keeps the errno in
  // its error for this test.
  if (caps.error().errnum() == ENODATA) return Problem("capabilities", "none on the file", todo);
  if (!caps.ok()) return Problem("capabilities", caps.error().message(), todo);
  std::string text = CapabilityNames(caps->permitted) + (caps->effective ? "=ep" : "=p");
  if (caps->inheritable != 0) text += fmt::format(" (inheritable {})", CapabilityNames(caps->inheritable));
  // A root uid of 0 passes like an absent one; another value ties the capabilities to a user
  // namespace with that root, so they do not count on the host.
  if (caps->rootid && *caps->rootid != 0) {
    return Problem("capabilities",
                   fmt::format("{}, for the user namespace whose root is uid {} only", text, *caps->rootid), todo);
  }
  // With only cap_dac_read_search (bit 2) permitted, the mask leaves bit 19, and the text ends in
  // "without cap_sys_ptrace".
  if ((caps->permitted & os::kReaderCapabilities) != os::kReaderCapabilities) {
    return Problem("capabilities",
                   fmt::format("{}, without {}", text, CapabilityNames(os::kReaderCapabilities & ~caps->permitted)),
                   todo);
  }
  if (caps->permitted != os::kReaderCapabilities || caps->inheritable != 0) {
    return Problem("capabilities", fmt::format("{}, more than the helper needs", text), todo);
  }
  return Ok("capabilities", text);
}

// Picks advice by searching the error for fixed phrases, case included, and the first match wins.
// Rewording one of these messages where it is produced silently turns the advice into the general
// last line.
std::string StartTodo(const std::string& message, const std::string& path) {
  if (message.find("must not run as root") != std::string::npos) return "run the check as the agent's user";
  if (message.find("File permissions") != std::string::npos) return fmt::format("as root: chmod 0500 {}", path);
  if (message.find("Permission denied") != std::string::npos) return "only the file's owner may run it (see owner)";
  return "see the helper's message";
}

// The helper's process reader: its child (reader.h of the helper).
pid_t ReaderOf(pid_t helper) {
  // Takes the first listed process whose parent is the helper, so the helper must still be
  // running. The range test comes before the cast because the listed pid is wider than pid_t. A
  // result of -1 stands both for a failed listing and for no child, and the caller leaves the
  // reader's status empty for either.
  Result<std::vector<listeners::ProcessInfo>> all = listeners::ListProcesses("/proc", {});
  if (!all.ok()) return -1;
  for (const listeners::ProcessInfo& p : *all) {
    if (p.ppid == helper && p.pid > 0 && p.pid <= INT32_MAX) return static_cast<pid_t>(p.pid);
  }
  return -1;
}

// Collects the problems of both processes into one finding, with a single piece of advice. An
// empty reader status means no reader was found. Most steps set the advice only when none is there
// yet, so the earlier cause usually wins.
Finding SandboxFinding(const StatusFields& server, const StatusFields& reader, const StartupLog& startup) {
  // A layer the kernel lacks is reported once, from the log, and then not again for each process
  // that goes without it.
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
    if (effective != os::kReaderCapabilities || permitted != os::kReaderCapabilities) {
      problems.push_back(fmt::format("the process reader serves with {} instead of {}", CapabilityNames(effective),
                                     CapabilityNames(os::kReaderCapabilities)));
      // The helper inherits no_new_privs from this process across fork and exec, which makes the
      // kernel ignore the file's capabilities. As that explains the wrong sets by itself, this
      // advice replaces an earlier one instead of yielding to it.
      if (Field(StatusOf(::getpid()), "NoNewPrivs") == "1") {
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
  // The addresses of the two parameters tell which process a status belongs to. A missing reader
  // is skipped because it was already reported above.
  for (const auto* status : {&server, &reader}) {
    if (status->empty()) continue;
    const char* who = status == &server ? "the serving process" : "the process reader";
    if (Field(*status, "NoNewPrivs") != "1" && !lacks("no_new_privs")) problems.push_back(fmt::format("no no_new_privs in {}", who));
    // In a process status, Seccomp is 0 for off, 1 for strict mode and 2 for filter mode, so only
    // 2 shows the filter.
    if (Field(*status, "Seccomp") != "2" && !lacks("system-call filter")) {
      problems.push_back(fmt::format("no system-call filter in {} (a sanitizer build?)", who));
      if (todo.empty()) todo = "install a release build";
    }
  }
  if (problems.empty()) {
    return Ok("sandbox", fmt::format("serving process: no capability; process reader: {} only (inheritable and "
                                     "ambient sets empty); both no_new_privs and a system-call filter",
                                     CapabilityNames(os::kReaderCapabilities)));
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
  // Processes of this user are left out, since reading them would prove nothing about the
  // capabilities; so are those whose uid cannot be found. Process 1 and processes of users with a
  // listening socket go first, as they are the likeliest to give a visible answer.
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
  // Takes the whole preferred group and at most 16 others: 3 preferred and 40 others make 19 to
  // ask about, while 0 and 5 make 5.
  std::vector<Candidate> asked = first;
  for (std::size_t i = 0; i < rest.size() && asked.size() < first.size() + kSome; ++i) asked.push_back(rest[i]);

  // Failing to start or to answer ends this part with one problem and no route finding, because
  // the route is only known from a helper that served a request.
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
  // The test for 0 forces one request even when there is nobody else to ask about. With 100
  // candidates the first request names this process and candidates 0 to 63, the second candidates
  // 64 to 99, and the second is sent only if the first showed no listener among them.
  for (std::size_t at = 0; at == 0 || (at < asked.size() && !read); at += kBatch) {
    for (std::size_t i = at; i < std::min(at + kBatch, asked.size()); ++i) procs.push_back(asked[i].process);
    Result<std::vector<listeners::Listener>> rows = listeners::AskListeners(helper, procs, false);
    if (!rows.ok()) {
      err = rows.error();
      break;
    }
    for (const listeners::Listener& r : *rows) {
      // Rows are matched back to the candidates by pid. This process is not a candidate, so a
      // listener of its own is never taken for proof of reading another user's.
      auto c =
          std::find_if(asked.begin(), asked.end(), [&](const Candidate& a) { return a.process.pid == r.process.pid; });
      if (c != asked.end()) {
        // Both are copied because the answer they come from lives only for this turn of the loop.
        // The break leaves the inner loop, and the value now in read stops the outer one.
        read = *c;
        row = r;
        break;
      }
    }
    procs.clear();
  }
  // Asked before Close, while the pid still belongs to the running helper.
  const bool diag = UsesSocketDiagnostics(helper.pid());
  Error closed = helper.Close();
  if (err || closed) {
    findings->push_back(Problem("other users", (err ? err : closed).message(), "see start"));
    return;
  }
  const auto unreadable = UnreadableProcesses(helper.log());
  // A process counts as unread when the helper's log names its pid, which is how silence about a
  // process that does not listen is told from a failure to open it.
  auto unread = [&](std::int64_t pid) {
    return std::any_of(unreadable.begin(), unreadable.end(), [&](const auto& u) { return u.first == pid; });
  };
  // The cases go from the strongest evidence to the weakest: a listener shown, nobody to ask
  // about, nobody readable, nothing listening, and last, descriptors opened without a listener
  // among them. The empty case must come before the test that everyone was unreadable, which holds
  // for an empty list too; past it, the list of unreadable processes has a first entry to quote.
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

// Findings come out in the order they are made. Wrong ownership, mode or capabilities do not stop
// the run, so one check shows these along with the start error they may cause.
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
  // stat follows symbolic links, so owner and mode are those of the file the path leads to.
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
                            SetcapText())));
  }
  const std::string mode = PermissionText(st.st_mode);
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
  StatusFields status;
  StatusFields reader_status;
  std::string startup;
  Error err = started.error();
  if (started.ok()) {
    peer::Helper& helper = **started;
    Result<types::GetVersionResponse> version = helper.Version();
    if (version.ok()) {
      // Both snapshots are taken after the version answer, when the helper is known to be serving,
      // and before Close, after which there would be no process to look at.
      status = StatusOf(helper.pid());
      if (pid_t reader = ReaderOf(helper.pid()); reader > 0) reader_status = StatusOf(reader);
    }
    Error closed = helper.Close();
    // A failed request takes precedence over a failed close, which may be no more than its
    // consequence.
    err = !version.ok() ? version.error() : closed;
    if (!err) findings.push_back(Ok("start", fmt::format("answers version {}", version->Version)));
    startup = helper.log();
  }
  if (err) {
    findings.push_back(Problem("start", err.message(), StartTodo(err.message(), path)));
    return findings;
  }
  // Parsed only after a good start; the second helper has its own log, which is searched for
  // unreadable processes instead.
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
