#include "agents/sys/ps/listen_index.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace quellor::ps {

ListenIndex::ListenIndex(const SocketTable& table) {
  // Rows of one socket end up side by side, in the order they were read
  // (rows live in one vector, so their addresses follow that order); the
  // first of each run stays.
  const std::vector<SocketRow>& all = table.rows();
  by_inode_.reserve(all.size());
  for (const SocketRow& row : all) {
    (row.has_inode() ? by_inode_ : odd_).push_back(Entry{row.inode(), &row});
  }
  // Inodes differ but for rows of one socket: the rest is looked at then.
  std::sort(by_inode_.begin(), by_inode_.end(), [](const Entry& a, const Entry& b) {
    if (a.inode != b.inode) return a.inode < b.inode;
    if (int c = SocketRow::CompareSocket(*a.row, *b.row); c != 0) return c < 0;
    return std::less<const SocketRow*>()(a.row, b.row);
  });
  by_inode_.erase(std::unique(by_inode_.begin(), by_inode_.end(),
                              [](const Entry& a, const Entry& b) {
                                return a.inode == b.inode && SocketRow::SameSocket(*a.row, *b.row);
                              }),
                  by_inode_.end());
  // By the inode column's text first (CompareSocket begins with it).
  std::sort(odd_.begin(), odd_.end(), [](const Entry& a, const Entry& b) {
    if (int c = SocketRow::CompareSocket(*a.row, *b.row); c != 0) return c < 0;
    return std::less<const SocketRow*>()(a.row, b.row);
  });
  odd_.erase(std::unique(odd_.begin(), odd_.end(),
                         [](const Entry& a, const Entry& b) { return SocketRow::SameSocket(*a.row, *b.row); }),
             odd_.end());
}

ListenIndex::Rows ListenIndex::Find(std::uint64_t inode) const {
  auto lo = std::lower_bound(by_inode_.begin(), by_inode_.end(), inode,
                             [](const Entry& e, std::uint64_t v) { return e.inode < v; });
  auto hi = lo;
  while (hi != by_inode_.end() && hi->inode == inode) ++hi;
  return Rows(std::span<const Entry>(lo, hi));
}

ListenIndex::Rows ListenIndex::Find(std::string_view inode) const {
  if (std::optional<std::uint64_t> n = KernelDecimal(inode)) return Find(*n);
  // Any other text can only be the inode column of a row that keeps its
  // line (its column is not a plain decimal).
  auto text = [](const Entry& e) { return e.row->text()->fields[kColumnInode]; };
  auto lo = std::lower_bound(odd_.begin(), odd_.end(), inode,
                             [&](const Entry& e, std::string_view v) { return text(e) < v; });
  auto hi = lo;
  while (hi != odd_.end() && text(*hi) == inode) ++hi;
  return Rows(std::span<const Entry>(lo, hi));
}

namespace {

ListenMatch MatchOf(const ListenIndex::Rows& rows) {
  ListenMatch match;
  match.sockets = rows.size();
  if (rows.size() != 1) return match;
  match.row = rows[0];
  match.addr = match.row->local();
  return match;
}

}  // namespace

ListenMatch ListenIndex::Match(std::uint64_t inode) const { return MatchOf(Find(inode)); }
ListenMatch ListenIndex::Match(std::string_view inode) const { return MatchOf(Find(inode)); }

}  // namespace quellor::ps
