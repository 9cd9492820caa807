#include "agents/sys/ps/socket_table.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <span>

#include "agents/sys/ps/table_lines.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/os/os.h"
#include "core/version/version.h"
#include "log/log.h"

namespace quellor::ps {
namespace {

bool IsZeroFill(std::span<const std::string_view> fields, std::size_t n) {
  // An empty line, "0", or "0 0".
  if (n > 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i] != "0") return false;
  }
  return true;
}

}  // namespace

bool ReadSocketTable(const std::string& path, TableMode mode, SocketTable* table) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log::Debugln("Warning: unable to open", path, ":", SystemError("open", path, errno));
    return false;
  }
  ReadSocketTableFd(fd.get(), path, mode, table);
  return true;
}

void ReadSocketTableFd(int fd, const std::string& path, TableMode mode, SocketTable* table) {
  LineReader reader(fd);
  std::string_view text;
  LineReader::Status status = reader.Next(&text);
  const std::string header(text);  // shown in messages as read
  (void)status;                     // a header without a line feed still counts

  std::array<std::string_view, SocketRow::kMinFields> fields;
  for (std::size_t line_no = 1;; ++line_no) {
    status = reader.Next(&text);
    if (status == LineReader::Status::kLast) break;
    if (status == LineReader::Status::kTooLong) {
      log::Warnf("Error parsing {} line {} [{}]->[] with header [{}]: line longer than {} bytes", path, line_no,
                 QuotePrefix(text, 64), Quote(header), kMaxLineBytes);
      continue;
    }
    std::string_view line = StripAsciiWhitespace(text);
    // Most rows are not kept: look at the state before splitting further.
    const bool all = mode == TableMode::kAllRows;
    std::size_t n = SplitFields(line, std::span(fields).first(all ? SocketRow::kMinFields : kColumnState + 1));
    if (n >= SocketRow::kMinFields) {
      if (!all) {
        if (fields[kColumnState] != kStateListen) {
          if (mode == TableMode::kListeningPrefix) break;
          continue;
        }
        SplitFields(line, fields);
      }
      table->Append(line, fields);
      continue;
    }
    if (IsZeroFill(fields, n)) continue;
    log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, line_no, Quote(text),
               ValueText(AllFields(line)), Quote(header), kNilText);
  }
}

SocketTable getSocketsData(const std::string& path) {
  SocketTable table;
  ReadSocketTable(path, TableMode::kAllRows, &table);
  return table;
}

bool ReadNamespaceTables(const std::string& dir, TableMode mode, SocketTable* table) {
  bool opened = ReadSocketTable(dir + "tcp", mode, table);
  ReadSocketTable(dir + "tcp6", mode, table);
  return opened;
}

namespace {

bool ReadSourceTable(ProcSource& source, ns_pid pid, ProcFile which, Result<os::UniqueFd> fd, TableMode mode,
                     SocketTable* table) {
  const std::string path = source.FilePath(pid, which);
  if (!fd.ok()) {
    log::Debugln("Warning: unable to open", path, ":", fd.error());
    return false;
  }
  ReadSocketTableFd(fd->get(), path, mode, table);
  return true;
}

}  // namespace

bool ReadNamespaceTables(ProcSource& source, ns_pid pid, TableMode mode, SocketTable* table) {
  if (pid != kOwnProcess) {
    // A process's tables come with a look at it; one of the source's own
    // namespace has the source's own tables.
    ProcessLook look = source.Look(pid, kLookTables);
    if (!look.tables_are_own) {
      bool opened = ReadSourceTable(source, pid, ProcFile::kNetTcp, std::move(look.tcp), mode, table);
      ReadSourceTable(source, pid, ProcFile::kNetTcp6, std::move(look.tcp6), mode, table);
      return opened;
    }
    pid = kOwnProcess;
  }
  bool opened =
      ReadSourceTable(source, pid, ProcFile::kNetTcp, source.OpenProcFile(pid, ProcFile::kNetTcp), mode, table);
  ReadSourceTable(source, pid, ProcFile::kNetTcp6, source.OpenProcFile(pid, ProcFile::kNetTcp6), mode, table);
  return opened;
}

SocketTable GetAllSocketData(const ProcView& view) {
  SocketTable table;
  ReadNamespaceTables(view.Source(), kOwnProcess, TableMode::kAllRows, &table);
  return table;
}

SocketTable GetProcessSocketData(const ProcView& view, ns_pid pid) {
  SocketTable table;
  ReadNamespaceTables(view.Source(), pid, TableMode::kAllRows, &table);
  return table;
}

bool KernelListsListenersFirst(std::string_view release) {
  Result<version::Version> v = version::NewGeneric(release);
  return v.ok() && version::Compare(*v, version::Version("4.4.0")) >= 0;
}

}  // namespace quellor::ps
