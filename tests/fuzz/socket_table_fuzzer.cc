// Feeds arbitrary files to the reader of the kernel's TCP socket tables, as a
// table file on disk: each line makes a row, is skipped or is reported in one
// clean log line, never a crash. Every row of the whole table keeps its line
// and ten fields or more; the listening modes keep the listening rows only,
// whose matched columns read as the whole table's; rows compare as their
// texts do; and each row's local address decodes to a well-formed address
// text or to nothing.
//
// Input: one byte that picks the mode, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agents/sys/ps/listen_index.h"
#include "agents/sys/ps/socket_row.h"
#include "agents/sys/ps/socket_table.h"
#include "agents/sys/ps/socket_table_testing.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  using ps::SocketRow;
  using ps::TableMode;
  if (size < 1) return 0;
  static const bool logged = (fuzz::InstallOneLineLog(), true);
  (void)logged;
  static const std::string path = fuzz::ScratchDir() + "/tcp";
  fuzz::WriteFixture(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const TableMode modes[] = {TableMode::kListeningRows, TableMode::kListeningPrefix};
  const TableMode mode = modes[data[0] % 2];

  ps::SocketTable whole;
  ps::SocketTable table;
  if (!ps::testing::ReadSocketTable(path, TableMode::kAllRows, &whole)) std::abort();  // the file is there
  if (!ps::testing::ReadSocketTable(path, mode, &table)) std::abort();
  std::size_t next = 0;  // the whole table's row that the next listening row is
  for (const SocketRow& row : whole.rows()) {
    if (row.Fields().size() < SocketRow::kMinFields) std::abort();
    if (row.line().empty() || row.line().find('\n') != std::string_view::npos) std::abort();
    if (row.Field(ps::kColumnState) != ps::kStateListen) {
      if (mode == TableMode::kListeningPrefix) break;
      continue;
    }
    if (next == table.size()) std::abort();
    const SocketRow& listening = table.rows()[next++];
    for (std::size_t column : ps::kSocketColumns) {
      if (!listening.Knows(column) || listening.Field(column) != row.Field(column)) std::abort();
    }
  }
  if (next != table.size()) std::abort();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const SocketRow& row = table.rows()[i];
    if (std::optional<ps::TcpAddr> addr = row.local()) {
      const std::string text = ps::TcpAddrText(*addr);
      if (text.empty() || !fuzz::IsCleanText(text) || !text.ends_with(":" + std::to_string(addr->port))) std::abort();
    }
    if (row.local().has_value() != ps::parseAddrFromProc(row.Field(ps::kColumnLocalAddress)).has_value()) std::abort();
    // Against its neighbour: equal as numbers exactly when equal as text.
    const SocketRow& other = table.rows()[(i + 1) % table.size()];
    for (std::size_t column : ps::kSocketColumns) {
      const bool equal = row.Field(column) == other.Field(column);
      if ((SocketRow::CompareColumn(row, other, column) == 0) != equal) std::abort();
    }
  }
  // The index finds every row by its inode, and a match names a row only
  // when the inode names one socket.
  ps::ListenIndex index(table);
  for (const SocketRow& row : table.rows()) {
    const std::string inode = row.Field(ps::kColumnInode);
    const std::size_t sockets = index.Find(inode).size();
    const ps::ListenMatch match = index.Match(inode);
    if (sockets == 0 || match.sockets != sockets || (match.row != nullptr) != (sockets == 1)) std::abort();
    if (match.addr && match.row == nullptr) std::abort();
  }
  return 0;
}
