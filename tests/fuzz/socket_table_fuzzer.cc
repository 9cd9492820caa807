// Feeds arbitrary files to the reader of the kernel's TCP socket tables, as a
// table file on disk: each line makes a row, is skipped or is reported in one
// clean log line, never a crash. Every row kept has its ten fields, the
// listening modes keep listening rows only, and each row's local address
// decodes to a well-formed address text or to nothing.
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
  using ps::TableMode;
  if (size < 1) return 0;
  static const bool logged = (fuzz::InstallOneLineLog(), true);
  (void)logged;
  static const std::string path = fuzz::ScratchDir() + "/tcp";
  fuzz::WriteFixture(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const TableMode modes[] = {TableMode::kAllRows, TableMode::kListeningRows, TableMode::kListeningPrefix};
  const TableMode mode = modes[data[0] % 3];

  ps::SocketTable table;
  if (!ps::testing::ReadSocketTable(path, mode, &table)) std::abort();  // the file is there
  for (const ps::SocketRow& row : table.rows()) {
    if (row.Fields().size() < ps::SocketRow::kMinFields) std::abort();
    if (row.line().empty() || row.line().find('\n') != std::string_view::npos) std::abort();
    const bool listens = row.field(ps::kColumnState) == ps::kStateListen;
    if (mode != TableMode::kAllRows && !listens) std::abort();
    if (std::optional<ps::TcpAddr> addr = ps::parseAddrFromProc(row.field(ps::kColumnLocalAddress))) {
      const std::string text = ps::TcpAddrText(*addr);
      if (text.empty() || !fuzz::IsCleanText(text) || !text.ends_with(":" + std::to_string(addr->port))) std::abort();
    }
  }
  // The index finds every row by its inode, and a match names a row only
  // when the inode names one socket.
  ps::ListenIndex index(table);
  for (const ps::SocketRow& row : table.rows()) {
    const std::string_view inode = row.field(ps::kColumnInode);
    const std::size_t sockets = index.Find(inode).size();
    const ps::ListenMatch match = index.Match(inode);
    if (sockets == 0 || match.sockets != sockets || (match.row != nullptr) != (sockets == 1)) std::abort();
    if (match.addr && match.row == nullptr) std::abort();
  }
  return 0;
}
