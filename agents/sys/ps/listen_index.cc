#include "agents/sys/ps/listen_index.h"

#include <algorithm>
#include <array>
#include <functional>

namespace quellor::ps {
namespace {

// The columns that stay the same in every row of one listening socket, the
// inode first.
std::array<std::string_view, 5> SocketKey(const SocketRow& row) {
  return {row.field(kColumnInode), row.field(kColumnLocalAddress), row.field(kColumnRemoteAddress),
          row.field(kColumnState), row.field(kColumnUid)};
}

}  // namespace

ListenIndex::ListenIndex(const SocketTable& table) {
  by_inode_.reserve(table.size());
  for (const SocketRow& row : table.rows()) by_inode_.push_back(&row);
  // Rows of one socket end up side by side, in the order they were read
  // (rows live in one vector, so their addresses follow that order); the
  // first of each run stays.
  std::sort(by_inode_.begin(), by_inode_.end(), [](const SocketRow* a, const SocketRow* b) {
    // Inodes differ but for rows of one socket: the rest is looked at then.
    if (int c = a->field(kColumnInode).compare(b->field(kColumnInode)); c != 0) return c < 0;
    const auto ka = SocketKey(*a);
    const auto kb = SocketKey(*b);
    if (ka != kb) return ka < kb;
    return std::less<const SocketRow*>()(a, b);
  });
  by_inode_.erase(std::unique(by_inode_.begin(), by_inode_.end(),
                              [](const SocketRow* a, const SocketRow* b) { return SocketKey(*a) == SocketKey(*b); }),
                  by_inode_.end());
}

std::span<const SocketRow* const> ListenIndex::Find(std::string_view inode) const {
  auto lo = std::lower_bound(by_inode_.begin(), by_inode_.end(), inode,
                             [](const SocketRow* r, std::string_view v) { return r->field(kColumnInode) < v; });
  auto hi = lo;
  while (hi != by_inode_.end() && (*hi)->field(kColumnInode) == inode) ++hi;
  return {lo, hi};
}

ListenMatch ListenIndex::Match(std::string_view inode) const {
  ListenMatch match;
  std::span<const SocketRow* const> rows = Find(inode);
  match.sockets = rows.size();
  if (rows.size() != 1) return match;
  match.row = rows[0];
  match.addr = parseAddrFromProc(match.row->field(kColumnLocalAddress));
  return match;
}

}  // namespace quellor::ps
