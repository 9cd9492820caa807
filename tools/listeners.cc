/*
 * Finds processes under a proc directory, asks the helper which addresses they listen on, and
 * renders the answers as a table or as JSON. ListProcesses reads each candidate through ParseStat
 * and keeps those the Filter accepts; AskListeners then pairs answers with processes purely by
 * position, so requests and answers on one helper must stay in step. Processes come and go during
 * all this, so one that cannot be read or has no addresses is dropped without an error.
 */
#include "tools/listeners.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/format.h"
#include "core/os/os.h"
#include "core/utf8.h"

namespace quellor::listeners {
namespace {

// The kernel's command names are cut to this many bytes.
constexpr std::size_t kCommandMax = 15;
// The flag of a kernel thread in the flags field of /proc/PID/stat.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
// Requests sent ahead of the answers. They must fit in the smallest pipe
// buffer the kernel hands out (one page) together, so that sending never
// blocks while the helper waits for us to read its answers and log.
constexpr std::size_t kAhead = 16;

// May fill *info and still return false, as for a kernel thread, so the caller must use it only on
// true.
bool ReadProcess(const std::string& proc_root, std::int64_t pid, ProcessInfo* info) {
  std::string content;
  if (os::ReadFile(fmt::format("{}/{}/stat", proc_root, pid), 4096, &content)) return false;
  bool kernel_thread = false;
  return ParseStat(content, info, &kernel_thread) && info->pid == pid && !kernel_thread;
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendControlEscaped(&out, s);
  return out;
}

}  // namespace

// An empty list sets no limit; when both lists are given, a process must satisfy both.
bool Filter::Matches(const ProcessInfo& p) const {
  if (!pids.empty() && std::find(pids.begin(), pids.end(), p.pid) == pids.end()) return false;
  if (names.empty()) return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    if (name == p.command) return true;
    // "systemd-networkd" (16 bytes) matches the cut command "systemd-network" (15). A shorter
    // command was not cut, so "systemd" alone does not match it.
    return name.size() > kCommandMax && p.command.size() == kCommandMax && name.starts_with(p.command);
  });
}

// Writes its outputs only after every check has passed, so on false both are untouched.
bool ParseStat(std::string_view content, ProcessInfo* info, bool* kernel_thread) {
  // "PID (COMMAND) STATE PPID PGRP SESSION TTY TPGID FLAGS ...": the command
  // may hold anything, parentheses and blanks included, so it ends at the
  // last ")".
  std::size_t open = content.find(" (");
  std::size_t close = content.rfind(')');
  // The last test keeps the length close - open - 2 from wrapping below zero; "7 ()" just passes,
  // with an empty command.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return false;
  std::uint64_t pid = 0;
  if (!ParseDecimal(content.substr(0, open), &pid) || pid == 0 || pid > INT64_MAX) return false;
  std::string_view rest = content.substr(close + 1);
  if (!rest.starts_with(' ')) return false;
  std::vector<std::string_view> fields = StrSplit(rest.substr(1), " ");
  std::uint64_t ppid = 0, flags = 0;
  // Counted from after the command, field 0 is the state, 1 the parent and 6 the flags: "S 1 7 7 0
  // -1 4194560" gives parent 1 and no kernel thread. Parent 0 is allowed, unlike pid 0.
  if (fields.size() < 7 || !ParseDecimal(fields[1], &ppid) || ppid > INT64_MAX ||
      !ParseDecimal(fields[6], &flags)) {
    return false;
  }
  info->pid = static_cast<std::int64_t>(pid);
  info->ppid = static_cast<std::int64_t>(ppid);
  info->command = std::string(content.substr(open + 2, close - open - 2));
  *kernel_thread = (flags & kKernelThreadFlag) != 0;
  return true;
}

Result<std::vector<ProcessInfo>> ListProcesses(const std::string& proc_root, const Filter& filter) {
  std::vector<std::int64_t> pids = filter.pids;
  if (pids.empty()) {
    std::vector<std::string> names;
    if (Error err = os::ListDir(proc_root, &names, /*dirs_only=*/true)) return err;
    for (const std::string& name : names) {
      std::uint64_t pid = 0;
      if (ParseDecimal(name, &pid) && pid > 0 && pid <= INT64_MAX) pids.push_back(static_cast<std::int64_t>(pid));
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: 9, 4, 9 becomes
  // 4, 9.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::vector<ProcessInfo> out;
  for (std::int64_t pid : pids) {
    ProcessInfo info;
    // Pids taken from the filter have not been range-checked above, hence the test for pid > 0.
    if (pid > 0 && ReadProcess(proc_root, pid, &info) && filter.Matches(info)) out.push_back(std::move(info));
  }
  return out;
}

// An error gives up the rows gathered so far and can leave answers unread, so the helper is then
// out of step for further requests.
Result<std::vector<Listener>> AskListeners(peer::Helper& helper, const std::vector<ProcessInfo>& processes,
                                           bool sort) {
  std::vector<Listener> rows;
  std::size_t sent = 0;
  for (std::size_t received = 0; received < processes.size(); ++received) {
    // Keeps at most kAhead requests unanswered. With 20 processes, 16 go out before the first
    // answer is read, then one more after each of the first four answers. At least one is always
    // outstanding when Receive is called.
    for (; sent < processes.size() && sent - received < kAhead; ++sent) {
      const ProcessInfo& p = processes[sent];
      types::Quellor request;
      request.Set(types::GetProcessBindingsArgs{p.pid, p.ppid, p.command, sort});
      if (Error err = helper.Send(request)) return err;
    }
    types::GetProcessBindingsResponse answer;
    if (Error err = helper.Receive(&answer)) return err;
    if (answer.Bind.empty()) continue;  // listens on nothing, or has ended
    rows.push_back({processes[received], std::move(answer.Bind), std::move(answer.Namespace)});
  }
  return rows;
}

std::string ListenersTable(const std::vector<Listener>& rows) {
  struct Line {
    std::string pid, command, ns, addresses;
  };
  std::vector<Line> lines = {{"PID", "COMMAND", "NAMESPACE", "ADDRESSES"}};
  for (const Listener& row : rows) {
    std::string addresses;
    for (const std::string& b : row.bind) {
      if (!addresses.empty()) addresses += ',';
      AppendControlEscaped(&addresses, b);
    }
    lines.push_back({std::to_string(row.process.pid), Escaped(row.process.command),
                     row.ns.empty() ? "-" : Escaped(row.ns), std::move(addresses)});
  }
  std::size_t w_pid = 0, w_command = 0, w_ns = 0;
  for (const Line& l : lines) {
    w_pid = std::max(w_pid, DisplayWidth(l.pid));
    w_command = std::max(w_command, DisplayWidth(l.command));
    w_ns = std::max(w_ns, DisplayWidth(l.ns));
  }
  // Widths are display columns, not bytes, and include the heading line. As width is the column's
  // maximum, the subtraction cannot wrap: "sshd" in a column of 7 gets 3 + 2 blanks.
  auto pad = [](std::string* out, const std::string& s, std::size_t width) {
    out->append(s);
    out->append(width - DisplayWidth(s) + 2, ' ');
  };
  std::string out;
  for (const Line& l : lines) {
    out.append(w_pid - DisplayWidth(l.pid), ' ');  // numbers to the right
    out.append(l.pid);
    out.append(2, ' ');
    pad(&out, l.command, w_command);
    pad(&out, l.ns, w_ns);
    out.append(l.addresses);
    out.push_back('\n');
  }
  return out;
}

std::string ListenersJson(const std::vector<Listener>& rows) {
  // Starting from an explicit array makes an empty result print as [] instead of null.
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const Listener& row : rows) {
    doc.push_back({{"Pid", row.process.pid},
                   {"Command", row.process.command},
                   {"Namespace", row.ns},
                   {"Bind", row.bind}});
  }
  // Bytes that are not UTF-8 (command names are anyone's choice) become U+FFFD.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace quellor::listeners
