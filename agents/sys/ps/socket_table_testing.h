// Test support for the socket tables: a table file read by its path, for
// tests and benchmarks that read files they wrote themselves. Discovery
// itself reads every table from a descriptor its source opened
// (socket_table.h, proc_source.h).
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_TESTING_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_TESTING_H_

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "agents/sys/ps/socket_table.h"
#include "core/error.h"
#include "core/os/os.h"
#include "log/log.h"

namespace quellor::ps::testing {

// ReadSocketTableFd of the file at path, with the DEBUG line a source's
// table gives when it cannot be opened. Returns whether it was opened.
inline bool ReadSocketTable(const std::string& path, TableMode mode, SocketTable* table) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log::Debugln("Warning: unable to open", path, ":", SystemError("open", path, errno));
    return false;
  }
  ReadSocketTableFd(fd.get(), path, mode, table);
  return true;
}

// Every row of the table file at path.
inline SocketTable getSocketsData(const std::string& path) {
  SocketTable table;
  ReadSocketTable(path, TableMode::kAllRows, &table);
  return table;
}

}  // namespace quellor::ps::testing

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_TABLE_TESTING_H_
