#include "agents/sys/ps/socket_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <span>

#include "agents/sys/ps/table_lines.h"
#include "agents/sys/ps/walk_readings.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/os/os.h"
#include "core/version/version.h"
#include "log/log.h"

namespace quellor::ps {
namespace {

// n counts the fields of the whole line and can exceed the number the caller stored, so the test
// for n > 2 has to come before the loop indexes fields.
bool IsZeroFill(std::span<const std::string_view> fields, std::size_t n) {
  // An empty line, "0", or "0 0".
  if (n > 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i] != "0") return false;
  }
  return true;
}

}  // namespace

void ReadSocketTableFd(int fd, const std::string& path, TableMode mode, SocketTable* table,
                       std::vector<std::uint32_t>* row_pieces, std::uint32_t* end_piece, std::size_t first_read,
                       bool quiet, const std::function<bool()>& enough) {
  LineReader reader(fd, first_read, enough);
  if (end_piece != nullptr) *end_piece = 0;
  std::string_view text;
  LineReader::Status status = reader.Next(&text);
  const std::string header(text);  // shown in messages as read
  (void)status;                     // a header without a line feed still counts

  std::array<std::string_view, SocketRow::kMinFields> fields;
  for (std::size_t line_no = 1;; ++line_no) {
    status = reader.Next(&text);
    if (status == LineReader::Status::kLast) {
      if (end_piece != nullptr) *end_piece = reader.end_piece();
      break;
    }
    if (status == LineReader::Status::kTooLong) {
      if (quiet) continue;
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
          if (mode == TableMode::kListeningPrefix) {
            // Past the listening hash: its end came in this piece.
            if (end_piece != nullptr) *end_piece = reader.piece();
            break;
          }
          continue;
        }
        SplitFields(line, fields);
      }
      table->AppendLine(line, fields, /*keep_line=*/all);
      if (row_pieces != nullptr) row_pieces->push_back(reader.piece());
      continue;
    }
    if (IsZeroFill(fields, n) || quiet) continue;
    log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, line_no, Quote(text),
               ValueText(AllFields(line)), Quote(header), kNilText);
  }
}

std::size_t FirstReadSize(int reading) {
  static constexpr std::size_t kSizes[] = {0, 2048, 1024, 3072};
  return kSizes[static_cast<std::size_t>(reading) % std::size(kSizes)];
}

namespace {

// Whether fd is a file on disk (it has a size), not a table the kernel makes
// as it is read: the tests' and benchmarks' tables. Such a file does not
// change under its reader, so one reading is whole.
bool OnDisk(int fd) {
  struct stat st;
  return os::Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<os::UniqueFd> ReopenTable(ProcSource& source, ns_pid pid, ProcFile which) {
  ProcessLook look = source.Look(pid, kLookTables);
  return which == ProcFile::kNetTcp ? std::move(look.tcp) : std::move(look.tcp6);
}

bool ReadSourceTable(ProcSource& source, ns_pid pid, ProcFile which, Result<os::UniqueFd> fd, TableMode mode,
                     SocketTable* table) {
  const std::string path = source.FilePath(pid, which);
  if (!fd.ok()) {
    log::Debugln("Warning: unable to open", path, ":", fd.error());
    return false;
  }
  if (mode != TableMode::kListeningPrefix) {
    ReadSocketTableFd(fd->get(), path, mode, table);
    return true;
  }
  // The first reading goes straight into the table: most come in one piece.
  const std::size_t before = table->size();
  std::vector<WalkReading> readings(1);
  WalkReading& first = readings[0];
  ReadSocketTableFd(fd->get(), path, mode, table, &first.row_piece, &first.end_piece);
  if (InOnePiece(first) || OnDisk(fd->get())) return true;
  first.source = table;
  first.first = before;
  const std::vector<std::uint32_t> first_rows = first.row_piece;
  for (int n = 1; n < kMaxWalkReadings; ++n) {
    // /proc's tables start their walk anew when rewound to the start; a
    // source whose descriptors cannot be rewound opens the file again.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) {
      // (Another process's tables come with a look at it, and so again;
      // /proc's own tables always rewind, so that only a test's source
      // takes a second look.)
      Result<os::UniqueFd> again = pid == kOwnProcess ? source.OpenProcFile(pid, which) : ReopenTable(source, pid, which);
      if (!again.ok()) break;  // the process went away: what was read stands
      *fd = std::move(*again);
    }
    readings.emplace_back();
    // A reading that has shown enough for an earlier one to be covered
    // stops there: the rest of the walk (up to the namespace's first
    // connection, which can take a walk over many of the machine's) would
    // add nothing needed. It is looked at once it holds as many rows as
    // there were before the first reading's last piece.
    std::size_t before_last = 0;
    while (before_last < first_rows.size() && first_rows[before_last] < first_rows.back()) ++before_last;
    auto enough = [&] { return readings.back().table.size() >= before_last && WalkCovered(readings); };
    WalkReading& r = readings.back();
    ReadSocketTableFd(fd->get(), path, mode, &r.table, &r.row_piece, &r.end_piece, FirstReadSize(n),
                      /*quiet=*/true, enough);
    if (WalkCovered(readings)) break;
  }
  AppendReadings(readings, table);
  return true;
}

}  // namespace

bool ReadNamespaceTables(ProcSource& source, ns_pid pid, Result<os::UniqueFd> tcp, Result<os::UniqueFd> tcp6,
                         TableMode mode, SocketTable* table) {
  bool opened = ReadSourceTable(source, pid, ProcFile::kNetTcp, std::move(tcp), mode, table);
  ReadSourceTable(source, pid, ProcFile::kNetTcp6, std::move(tcp6), mode, table);
  return opened;
}

bool ReadNamespaceTables(ProcSource& source, ns_pid pid, TableMode mode, SocketTable* table) {
  if (pid != kOwnProcess) {
    // A process's tables come with a look at it; one of the source's own
    // namespace has the source's own tables.
    ProcessLook look = source.Look(pid, kLookTables);
    if (!look.tables_are_own) return ReadNamespaceTables(source, pid, std::move(look.tcp), std::move(look.tcp6), mode, table);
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

// A wrong true would lose rows: a prefix read stops at the first row in another state and misses
// any listener after it. A wrong false only costs a longer read, so a release that does not parse
// gives false.
bool KernelListsListenersFirst(std::string_view release) {
  Result<version::Version> v = version::NewGeneric(release);
  return v.ok() && version::Compare(*v, version::Version("4.4.0")) >= 0;
}

}  // namespace quellor::ps
