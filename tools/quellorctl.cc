// quellorctl: asks a quellor helper by hand, as its monitoring agent would.
//
//   quellorctl version
//   quellorctl bindings PID [--sort] [--ppid N] [--name TEXT]
//   quellorctl listeners [--sort] [--pid PID] [--name COMMAND] [--log]
//   quellorctl check
//   quellorctl --helper /path/to/quellor --json bindings 1234
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/quellor/types/records.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/os/os.h"
#include "tools/check.h"
#include "tools/listeners.h"
#include "tools/peer.h"

namespace quellor {
namespace {

// Where the package installs the helper; also found relative to quellorctl
// for other prefixes (PREFIX/bin/quellorctl, PREFIX/libexec/harnwick/quellor).
constexpr std::string_view kInstalledHelper = "/usr/libexec/harnwick/quellor";
// No leading slash: FindHelper() appends this to a prefix that already ends in one.
constexpr std::string_view kHelperInPrefix = "libexec/harnwick/quellor";

// Printed to standard output for --help and to standard error after a usage error. Which options a
// command really takes is decided by the allowed lists in Parse(), so change both together.
constexpr std::string_view kUsage =
    "Usage: quellorctl [--helper PATH] [--json] version\n"
    "       quellorctl [--helper PATH] [--json] bindings PID [--sort] [--ppid N] [--name TEXT]\n"
    "       quellorctl [--helper PATH] [--json] listeners [--sort] [--pid PID] [--name COMMAND] [--log]\n"
    "       quellorctl [--helper PATH] [--json] check\n"
    "\n"
    "Starts a quellor helper and asks it, as its monitoring agent would.\n"
    "\n"
    "Commands:\n"
    "  version         the helper's version and build stamp\n"
    "  bindings PID    the TCP addresses on which process PID listens\n"
    "  listeners       every process that listens on TCP, on the host and in its containers\n"
    "  check           whether the helper is installed right and can do its work here\n"
    "\n"
    "Options:\n"
    "  --helper PATH   the helper to start (default: quellor next to quellorctl, then\n"
    "                  /usr/libexec/harnwick/quellor, then the first on PATH)\n"
    "  --json          print the answer as JSON\n"
    "  --sort          sort the bind strings\n"
    "  --ppid N        bindings: the parent process id to show in the helper's log\n"
    "  --name TEXT     bindings: the process name to show in the helper's log;\n"
    "                  listeners: only processes with this command name (repeatable)\n"
    "  --pid PID       listeners: only this process (repeatable, or PID,PID,...)\n"
    "  --log           listeners: copy the helper's log to standard error\n"
    "  -h, --help      print this help\n";

struct Options {
  // Empty means that --helper was not given; Main() then fills it in from FindHelper().
  std::string helper;
  bool json = false;
  std::string command;
  std::int64_t pid = 0;
  bool sort = false;
  std::int64_t ppid = 0;
  std::vector<std::string> names;  // bindings: the last is the name for the log
  std::vector<std::int64_t> pids;  // listeners: --pid
  bool log = false;
  // These are views into argv, which lasts as long as the program. The name is stored without its
  // value, so "--name=x" is kept as "--name". --helper and --json are not recorded, as they go
  // with every command.
  std::vector<std::string_view> given;  // the command's own options, as written
};

// Callers count on this not returning: ParseInt() and the lambdas in Parse() have no other way out
// on bad input. Status 2 sets a wrong command line apart from status 1, a failure while working.
// The lengths are passed because a string_view need not end in a null byte.
[[noreturn]] void UsageError(std::string_view message) {
  std::fprintf(stderr, "quellorctl: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

// A whole number: an optional "-" and decimal digits, fitting in 64 bits.
std::int64_t ParseInt(std::string_view what, std::string_view text) {
  std::int64_t v = 0;
  // The "+" is refused here, whatever the decimal parser makes of it, so "+5" is a usage error.
  if (text.starts_with('+') || !ParseSignedDecimal(text, &v)) {
    UsageError(fmt::format("{} must be a whole number, not {}", what, Quote(text)));
  }
  return v;
}

// Works in two passes, because options may stand before the command, as in "--sort bindings 12".
// The loop reads each option without knowing the command; afterwards the command's argument count
// is checked, and then each recorded option against the command's allowed list.
Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> positional;
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as positional. A negative number does not: "bindings
    // -5" ends as an unknown option, and "bindings -- -5" passes it on as the PID.
    if (only_positional || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string_view name = arg, value;
    bool has_value = false;
    // Only the first "=" splits, so "--name=a=b" has the value "a=b". has_value is kept apart from
    // the value because "--name=" gives an empty one and must not swallow the next argument.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // Moves i past the argument it takes, so it may be called only once per option. The next
    // argument is taken even if it starts with "-": "--ppid -1" gives -1.
    auto take_value = [&]() -> std::string_view {
      if (has_value) return value;
      if (i + 1 >= argc) UsageError(fmt::format("option {} needs a value", name));
      return argv[++i];
    };
    auto no_value = [&] {
      if (has_value) UsageError(fmt::format("option {} takes no value", name));
    };
    if (name == "-h" || name == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      // Leaves at once, so mistakes later on the command line go unreported.
      std::exit(0);
    } else if (name == "--helper") {
      o.helper = std::string(take_value());
    } else if (name == "--json") {
      no_value();
      o.json = true;
    } else if (name == "--sort") {
      no_value();
      o.sort = true;
      o.given.push_back(name);
    } else if (name == "--ppid") {
      o.ppid = ParseInt("--ppid", take_value());
      o.given.push_back(name);
    } else if (name == "--name") {
      o.names.emplace_back(take_value());
      o.given.push_back(name);
    } else if (name == "--pid") {
      // "--pid 7,9 --pid 12" collects 7, 9 and 12. Zero and negative numbers are refused here,
      // before any process is looked up.
      for (std::string_view piece : StrSplit(take_value(), ",")) {
        std::int64_t pid = ParseInt("--pid", piece);
        if (pid <= 0) UsageError(fmt::format("--pid must be a process id, not {}", Quote(piece)));
        o.pids.push_back(pid);
      }
      o.given.push_back(name);
    } else if (name == "--log") {
      no_value();
      o.log = true;
      o.given.push_back(name);
    } else {
      UsageError(fmt::format("unknown option {}", name));
    }
  }
  if (positional.empty()) UsageError("a command is needed");
  o.command = std::string(positional[0]);
  // Stays empty for check, which therefore refuses every option recorded in given.
  std::vector<std::string_view> allowed;
  if (o.command == "version") {
    if (positional.size() != 1) UsageError("version takes no arguments");
    allowed = {"--sort", "--ppid", "--name"};  // accepted and ignored, as they always were
  } else if (o.command == "bindings") {
    if (positional.size() != 2) UsageError("bindings needs exactly one PID");
    o.pid = ParseInt("PID", positional[1]);
    allowed = {"--sort", "--ppid", "--name"};
  } else if (o.command == "listeners") {
    if (positional.size() != 1) UsageError("listeners takes no arguments; filter with --pid or --name");
    allowed = {"--sort", "--pid", "--name", "--log"};
  } else if (o.command == "check") {
    if (positional.size() != 1) UsageError("check takes no arguments");
  } else {
    UsageError(fmt::format("unknown command {}", Quote(o.command)));
  }
  for (std::string_view opt : o.given) {
    if (std::find(allowed.begin(), allowed.end(), opt) == allowed.end()) {
      UsageError(fmt::format("option {} does not apply to {}", opt, o.command));
    }
  }
  return o;
}

// stat() follows symbolic links, so a link to a program counts. The file type is tested because
// directories usually have execute bits too. One execute bit of owner, group or others is enough;
// whether this user may run the file shows only when it is started.
bool IsProgram(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A helper and how it was found.
struct Found {
  std::string path;
  // Reaches the user only through the check command; the others ignore it.
  std::string how;
};

// quellor next to this program, else the helper of the same installation
// (PREFIX/libexec/harnwick/quellor), else the package's, else the first
// quellor on PATH.
std::optional<Found> FindHelper() {
  std::string dir;
  // Readlink() returns an error that is true on failure, hence the "!". If the link cannot be
  // read, the search goes on with the installed path.
  if (!os::Readlink("/proc/self/exe", &dir) && !dir.empty()) {
    // Keeps the trailing slash: "/usr/bin/quellorctl" becomes "/usr/bin/".
    dir.erase(dir.rfind('/') + 1);
    if (IsProgram(dir + "quellor")) return Found{dir + "quellor", "next to quellorctl"};
    // The root directory "/" has no parent to search, and with its size of 1 the subtraction below
    // would wrap around.
    if (dir.size() > 1) {
      // Drops the last directory. "/usr/bin/" has 9 characters, so the search runs back from index
      // 7, finds the slash at 4 and leaves "/usr/", which gives "/usr/libexec/harnwick/quellor".
      std::string prefix = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
      std::string candidate = prefix + std::string(kHelperInPrefix);
      if (IsProgram(candidate)) return Found{candidate, "in quellorctl's installation"};
    }
  }
  if (IsProgram(std::string(kInstalledHelper))) return Found{std::string(kInstalledHelper), "the package's"};
  // getenv() returns null when PATH is not set; an empty list is searched then.
  const char* path = std::getenv("PATH");
  for (std::string_view dir : StrSplit(path ? path : "", ":")) {
    if (dir.empty()) continue;  // the current directory is never searched implicitly
    std::string candidate = std::string(dir) + "/quellor";
    if (IsProgram(candidate)) return Found{candidate, "on PATH"};
  }
  return std::nullopt;
}

// The text is compact, on one line, with keys in the order they were added. Bytes that are not
// UTF-8 are replaced, since the library's default is to throw on them.
std::string Json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// std::exit() does not destroy the caller's local objects, so a running Helper is not waited for;
// it sees the end of its input when our descriptors close with the process.
[[noreturn]] void Fail(const Error& err) {
  std::fprintf(stderr, "quellorctl: %s\n", err.message().c_str());
  std::exit(1);
}

// The listening table. The helper's log (a summary line per listening
// process, a warning per process that ended before it was looked at) is
// shown only with --log.
int Listeners(const Options& o) {
  // The processes are listed before the helper is started, so a /proc that cannot be read fails
  // without a child, and the helper is not among the processes asked about.
  listeners::Filter filter{.pids = o.pids, .names = o.names};
  Result<std::vector<listeners::ProcessInfo>> processes = listeners::ListProcesses("/proc", filter);
  if (!processes.ok()) Fail(processes.error());
  Result<std::unique_ptr<peer::Helper>> started = peer::Helper::Start(o.helper, {}, /*forward_log=*/o.log);
  if (!started.ok()) Fail(started.error());
  peer::Helper& helper = **started;
  Result<std::vector<listeners::Listener>> rows = listeners::AskListeners(helper, *processes, o.sort);
  if (!rows.ok()) Fail(rows.error());
  // Closed before anything is printed: if the helper ends badly, the user gets an error and no
  // table, even though all answers have arrived.
  if (Error closed = helper.Close()) Fail(closed);
  std::string out = o.json ? listeners::ListenersJson(*rows) : listeners::ListenersTable(*rows);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output is buffered, so a full disk or a closed pipe may show up only at this flush;
  // it turns into status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Every check, one line each; status 0 only when all are ok.
int Check(const Options& o, std::string_view how) {
  std::vector<check::Finding> findings = check::CheckHelper(o.helper, how);
  std::string out = o.json ? check::FindingsJson(o.helper, findings) : check::FindingsText(findings);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // An empty list of findings counts as all ok, as all_of() is true for no elements.
  const bool all_ok = std::all_of(findings.begin(), findings.end(), [](const check::Finding& f) { return f.ok; });
  // The flush is the left operand so that it runs even when a check failed.
  return std::fflush(stdout) == 0 && all_ok ? 0 : 1;
}

int Main(int argc, char** argv) {
  // The order matters: the command line is checked before anything is searched for or started,
  // SIGPIPE is ignored before the first write to a helper, and the request types are registered
  // before any command can send one.
  Options o = Parse(argc, argv);
  // A helper that has gone must not take us with it: writes to it fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::string how = "named with --helper";
  if (o.helper.empty()) {
    std::optional<Found> found = FindHelper();
    if (!found) {
      Fail(Error(fmt::format("cannot find quellor next to quellorctl, in {} or on PATH; name it with --helper PATH",
                             kInstalledHelper)));
    }
    o.helper = found->path;
    how = found->how;
  }
  if (Error err = types::RegisterRequestTypes()) Fail(err);
  // Listeners and check manage their helper themselves. Past these two lines only version and
  // bindings remain, which share the start and the closing below.
  if (o.command == "listeners") return Listeners(o);
  if (o.command == "check") return Check(o, how);
  Result<std::unique_ptr<peer::Helper>> started = peer::Helper::Start(o.helper, {}, /*forward_log=*/false);
  if (!started.ok()) Fail(started.error());
  peer::Helper& helper = **started;

  std::string out;
  if (o.command == "version") {
    Result<types::GetVersionResponse> answer = helper.Version();
    if (!answer.ok()) Fail(answer.error());
    const types::GetVersionResponse& v = *answer;
    if (o.json) {
      out = Json({{"Version", v.Version}, {"BuildVersion", v.BuildVersion}}) + "\n";
    } else {
      out = fmt::format("version: {}\nbuild: {}\n", v.Version, v.BuildVersion);
    }
  } else {
    // With "--name a --name b" the last one, "b", is sent; only listeners makes use of them all.
    std::string name = o.names.empty() ? "" : o.names.back();
    // The braces fill the request's fields by position: process id, parent id, name, sort.
    Result<types::GetProcessBindingsResponse> answer = helper.ProcessBindings({o.pid, o.ppid, name, o.sort});
    if (!answer.ok()) Fail(answer.error());
    const types::GetProcessBindingsResponse& b = *answer;
    if (o.json) {
      nlohmann::ordered_json bind = nlohmann::ordered_json::array();
      for (const auto& s : b.Bind) bind.push_back(s);
      out = Json({{"Bind", bind}, {"Namespace", b.Namespace}}) + "\n";
    } else if (b.Bind.empty()) {
      out = fmt::format("process {} listens on no TCP address\n", o.pid);
    } else {
      for (const auto& s : b.Bind) out += s + "\n";
      if (!b.Namespace.empty()) out += "namespace: " + b.Namespace + "\n";
    }
  }
  // Closing comes before the log is printed because it waits for the helper and reads the rest of
  // its log. The error is held back: the answer is already complete, so it is printed first, and a
  // bad end then still gives status 1.
  Error closed = helper.Close();
  // The helper's warnings, if any, are worth showing.
  if (!helper.log().empty()) std::fwrite(helper.log().data(), 1, helper.log().size(), stderr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (closed) Fail(closed);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quellor

int main(int argc, char** argv) { return quellor::Main(argc, argv); }
