// Rows selected by the text of their columns.
#ifndef QUELLOR_AGENTS_SYS_PS_SELECT_SOCKETS_H_
#define QUELLOR_AGENTS_SYS_PS_SELECT_SOCKETS_H_

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "agents/sys/ps/socket_row.h"

namespace quellor::ps {

// A selection criterion: the field at column (0 to 9) equals text.
struct Criterion {
  std::size_t column;
  std::string_view text;
};
// The rows of rows that satisfy every criterion, in input order. A column
// whose text a row does not know (SocketRow::Knows) satisfies no
// criterion. The result borrows from the table the rows came from.
std::vector<SocketRow> SelectSockets(std::span<const SocketRow> rows, std::span<const Criterion> criteria);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SELECT_SOCKETS_H_
