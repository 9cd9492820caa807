#include "agents/sys/ps/process_bindings.h"

#include <string>
#include <vector>

#include "agents/sys/ps/bind_list.h"
#include "agents/sys/ps/listen_tables.h"
#include "agents/sys/ps/ns_bindings.h"
#include "agents/sys/ps/open_files.h"
#include "agents/sys/ps/socket_link.h"
#include "agents/sys/ps/socket_row.h"
#include "core/format.h"
#include "log/log.h"

namespace quellor::ps {

std::optional<Bindings> GetProcessBindings(const ProcView& view, ns_pid pid, std::int64_t ppid,
                                           std::string_view name_for_log, bool sort_binds) {
  if (pid == 0) return std::nullopt;
  std::string_view name = name_for_log.empty() ? "?" : name_for_log;

  ListenTables tables(view);
  // The look at pid is asked for before the kernel dumps the host's
  // sockets and taken after: the process reader looks while the kernel
  // dumps.
  tables.AskAhead(pid);
  const ListenRows& host = tables.Host(pid);
  // Only processes of this namespace can share P's sockets (getBindingsPIDs).
  const ListenTables::LookedProcess requested = tables.Requested(pid);
  const ns_inode pid_ns = requested.ns;
  const ListenRows* ns = requested.rows;
  const std::size_t ns_count = ns != nullptr ? ns->index.size() : 0;
  if (host.index.empty() && ns_count == 0) return std::nullopt;

  std::string summary = fmt::format("GPB found {} listeners, {} for [{}] pid {} (ppid {}):", host.index.size(),
                                    ns_count, name, pid, ppid);
  const bool verbose = log::CurrentLevel() >= log::LogLevel::kVerbose;
  bool show = verbose;
  log::LogLevel line_level = log::LogLevel::kInfo;
  std::vector<std::string> host_list;
  std::vector<std::string> ns_list;

  // Matches a socket against one namespace's rows and notes the outcome in the summary.
  auto match = [&](std::string_view prefix, const ListenRows& rows, const SocketDescriptor& socket,
                   std::vector<std::string>* list) {
    // By number: the rows an inode finds are those its link's inode text
    // finds, the decimal of the same number. The texts are written only for
    // a piece that shows them.
    const ListenMatch found = rows.index.Match(socket.inode);
    if (found.row == nullptr && !verbose) return;
    const SocketLinkText link(socket.inode);
    const std::string_view target = link.link(), inode = link.inode();
    if (found.row == nullptr) {
      fmt::format_to(std::back_inserter(summary), " {{{}file {} inode {} sockets {}}}", prefix, Quote(target), inode,
                     found.sockets);
      return;
    }
    if (found.addr) {
      std::string text = TcpAddrText(*found.addr);
      fmt::format_to(std::back_inserter(summary), " {{{}file {} inode {} addr {}}}", prefix, Quote(target), inode,
                     Quote(text));
      list->push_back(std::move(text));
    } else {
      fmt::format_to(std::back_inserter(summary), " {{{}file {} inode {} error parsing TCP addr {} / {}}}", prefix,
                     Quote(target), inode, Quote(found.row->Field(kColumnLocalAddress)),
                     ValueText(found.row->Fields()));
      line_level = log::LogLevel::kWarn;
    }
    show = true;
  };

  for (const SocketDescriptor& socket : WalkSockets(tables.source(), requested.look)) {
    if (!host.index.empty()) match("", host, socket, &host_list);
    if (ns_count != 0 && host_list.empty()) match("NS ", *ns, socket, &ns_list);
  }

  if (host_list.empty() && !ns_list.empty()) {
    std::optional<Bindings> rec = getProcessBindingsNS(tables, pid, /*quiet=*/false, sort_binds);
    if (rec) {
      std::optional<Bindings> walked;
      if (auto binds = sanitizedBinds(ns_list, sort_binds); !binds.empty()) {
        walked = Bindings{std::move(binds), rec->namespace_};
      }
      const std::string rec_text = String(rec);
      if (rec_text != String(walked)) {
        log::Warnln(summary +
                    fmt::format(" binding {} does not match {}", Quote(rec_text), Quote(String(walked))));
        return std::nullopt;
      }
      std::vector<ns_pid> pids = getBindingsPIDs(tables, pid_ns, rec, sort_binds);
      if (pids.size() == 1 && pids[0] == pid) {
        log::Writeln(line_level, summary, "OK");
        return rec;
      }
      log::Warnln(summary + fmt::format(" expected a single pid ({}) to match {}, but got {}: {}", pid,
                                        Quote(rec_text), pids.size(), ValueText(pids)));
      return std::nullopt;
    }
  }

  if (show || line_level == log::LogLevel::kWarn) log::Writeln(line_level, summary);
  std::vector<std::string> binds = sanitizedBinds(host_list, sort_binds);
  if (binds.empty()) return std::nullopt;
  return Bindings{std::move(binds), ""};
}

}  // namespace quellor::ps
