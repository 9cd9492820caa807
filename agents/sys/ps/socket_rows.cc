/*
 * Turns split table lines into rows and gives the rows that need their text a copy owned by the
 * table. The line's bytes go into a chunk, its fields are pointed at that copy, and the row gets a
 * pointer to the result. Chunks and the deque's elements stay where they are as more are added, so
 * these pointers hold.
 */
#include "agents/sys/ps/socket_rows.h"

#include <algorithm>
#include <cstring>

namespace quellor::ps {
namespace {

// Storage for kept lines grows in chunks of this size.
constexpr std::size_t kChunkSize = 16 * 1024;

}  // namespace

std::string_view SocketTable::Store(std::string_view line) {
  if (line.size() > chunk_size_ - chunk_used_) {
    chunk_size_ = std::max(kChunkSize, line.size());
    chunks_.emplace_back(new char[chunk_size_]);
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  std::memcpy(at, line.data(), line.size());
  chunk_used_ += line.size();
  return {at, line.size()};
}

const RowText* SocketTable::Keep(std::string_view line,
                                 std::span<const std::string_view, SocketRow::kMinFields> fields) {
  RowText& text = texts_.emplace_back();
  text.line = Store(line);
  for (std::size_t i = 0; i < SocketRow::kMinFields; ++i) {
    // A field's offset in the caller's line is also its offset in the copy.
    text.fields[i] = text.line.substr(static_cast<std::size_t>(fields[i].data() - line.data()), fields[i].size());
  }
  return &text;
}

void SocketTable::AppendLine(std::string_view line, std::span<const std::string_view, SocketRow::kMinFields> fields,
                             bool keep_line) {
  SocketRow row = SocketRow::OfFields(fields);
  if (keep_line || row.NeedsText()) row.set_text(Keep(line, fields));
  rows_.push_back(row);
}

void SocketTable::Append(const SocketRow& row) {
  rows_.push_back(row);
  if (const RowText* text = row.text()) rows_.back().set_text(Keep(text->line, text->fields));
}

}  // namespace quellor::ps
