// Rows of a kernel socket table in the order read, with the storage of the
// lines the rows keep: a row made from a socket of the diagnostics, or from
// a table line in the kernel's form, keeps none, so a table costs memory for
// its rows' numbers, not for the lines read.
#ifndef QUELLOR_AGENTS_SYS_PS_SOCKET_ROWS_H_
#define QUELLOR_AGENTS_SYS_PS_SOCKET_ROWS_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "agents/sys/ps/socket_row.h"

namespace quellor::ps {

class SocketTable {
 public:
  SocketTable() = default;
  // Moving keeps every row's text where it is.
  SocketTable(SocketTable&&) = default;
  SocketTable& operator=(SocketTable&&) = default;

  const std::vector<SocketRow>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Makes room for n rows in all.
  void Reserve(std::size_t n) { rows_.reserve(n); }
  // Appends the row of a stripped line whose first ten fields are given
  // (views into line). The line is kept when keep_line is set or the row
  // needs it (SocketRow::NeedsText).
  void AppendLine(std::string_view line, std::span<const std::string_view, SocketRow::kMinFields> fields,
                  bool keep_line);
  // Appends a row, with a copy of its text if it has one.
  void Append(const SocketRow& row);

 private:
  const RowText* Keep(std::string_view line, std::span<const std::string_view, SocketRow::kMinFields> fields);
  std::string_view Store(std::string_view line);

  std::vector<SocketRow> rows_;
  std::deque<RowText> texts_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = 0;
  std::size_t chunk_size_ = 0;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_SOCKET_ROWS_H_
