/*
 * Reads the kernel's socket tables under /proc/net. Each public reader of a file hands its text to
 * a function that works on text alone, so the parsing can be tested without the kernel.
 */
#include "tools/net_tables.h"

#include <string>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/os/os.h"

namespace quellor::check {
namespace {

// The blank-separated columns of a table line.
std::vector<std::string_view> Columns(std::string_view line) {
  std::vector<std::string_view> cols;
  // Columns are padded with runs of blanks, which split into empty pieces; dropping these keeps
  // the column numbers steady.
  for (std::string_view c : StrSplit(StripAsciiWhitespace(line), " ")) {
    if (!c.empty()) cols.push_back(c);
  }
  return cols;
}

}  // namespace

void AddListeningUsers(std::string_view table, std::set<uid_t>* uids) {
  bool header = true;
  for (std::string_view line : StrSplit(table, "\n")) {
    if (std::exchange(header, false)) continue;
    const std::vector<std::string_view> cols = Columns(line);
    std::uint64_t uid = 0;
    // The size check comes first, as a short or empty line has no column 7. A row with "0A" in
    // column 3 and "1000" in column 7 adds user 1000.
    if (cols.size() > 7 && cols[3] == "0A" && ParseDecimal(cols[7], &uid)) uids->insert(static_cast<uid_t>(uid));
  }
}

std::set<uid_t> ListeningUsers() {
  std::set<uid_t> uids;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string table;
    // A table that cannot be read is passed over, as tcp6 is missing where IPv6 is off.
    if (os::ReadFile(path, 64 << 20, &table)) continue;
    AddListeningUsers(table, &uids);
  }
  return uids;
}

bool HasDiagnosticsSocket(std::string_view netlink_table, pid_t pid) {
  for (std::string_view line : StrSplit(netlink_table, "\n")) {
    const std::vector<std::string_view> cols = Columns(line);
    // The id is compared as whole text, so 432 does not match 4321.
    if (cols.size() > 2 && cols[1] == "4" && cols[2] == std::to_string(pid)) return true;
  }
  return false;
}

bool UsesSocketDiagnostics(pid_t pid) {
  std::string table;
  // A failed read gives the same answer as no such socket.
  if (os::ReadFile("/proc/net/netlink", 16 << 20, &table)) return false;
  return HasDiagnosticsSocket(table, pid);
}

}  // namespace quellor::check
