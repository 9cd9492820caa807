#include "agents/sys/ps/listen_index.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace quellor::ps {
namespace {

// The number of a decimal text as the kernel writes an inode (no sign, no
// leading zeros, 64 bits); nothing for any other text.
std::optional<std::uint64_t> KernelInode(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

ListenIndex::ListenIndex(const SocketTable& table) {
  // Rows of one socket end up side by side, in the order they were read;
  // the first of each run stays.
  struct Entry {
    std::uint64_t inode;
    std::uint32_t at;  // the row's place in the table
  };
  const std::vector<SocketRow>& all = table.rows();
  std::vector<Entry> entries;
  entries.reserve(all.size());
  std::vector<const SocketRow*> odd;
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    if (all[i].has_inode()) {
      entries.push_back(Entry{all[i].inode(), i});
    } else {
      odd.push_back(&all[i]);
    }
  }
  // Inodes differ but for rows of one socket: the rest is looked at then.
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.inode != b.inode) return a.inode < b.inode;
    if (int c = SocketRow::CompareSocket(all[a.at], all[b.at]); c != 0) return c < 0;
    return a.at < b.at;
  });
  inodes_.reserve(entries.size());
  rows_.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const SocketRow& row = all[entries[k].at];
    if (k > 0 && entries[k].inode == entries[k - 1].inode && SocketRow::SameSocket(row, *rows_.back())) continue;
    inodes_.push_back(entries[k].inode);
    rows_.push_back(&row);
  }
  // By the inode column first (CompareSocket begins with it), then the
  // rest; std::less on the rows keeps the first read of equal ones first.
  std::sort(odd.begin(), odd.end(), [](const SocketRow* a, const SocketRow* b) {
    if (int c = SocketRow::CompareSocket(*a, *b); c != 0) return c < 0;
    return std::less<const SocketRow*>()(a, b);
  });
  odd.erase(std::unique(odd.begin(), odd.end(),
                        [](const SocketRow* a, const SocketRow* b) { return SocketRow::SameSocket(*a, *b); }),
            odd.end());
  odd_ = std::move(odd);
}

std::span<const SocketRow* const> ListenIndex::Find(std::uint64_t inode) const {
  auto lo = std::lower_bound(inodes_.begin(), inodes_.end(), inode);
  auto hi = lo;
  while (hi != inodes_.end() && *hi == inode) ++hi;
  return std::span<const SocketRow* const>(rows_).subspan(static_cast<std::size_t>(lo - inodes_.begin()),
                                                          static_cast<std::size_t>(hi - lo));
}

std::span<const SocketRow* const> ListenIndex::Find(std::string_view inode) const {
  if (std::optional<std::uint64_t> n = KernelInode(inode)) return Find(*n);
  // Any other text can only be the inode column of a row that keeps its
  // line (its column is not a plain decimal).
  auto text = [](const SocketRow* r) { return r->text()->fields[kColumnInode]; };
  auto lo = std::lower_bound(odd_.begin(), odd_.end(), inode,
                             [&](const SocketRow* r, std::string_view v) { return text(r) < v; });
  auto hi = lo;
  while (hi != odd_.end() && text(*hi) == inode) ++hi;
  return std::span<const SocketRow* const>(odd_).subspan(static_cast<std::size_t>(lo - odd_.begin()),
                                                         static_cast<std::size_t>(hi - lo));
}

namespace {

ListenMatch MatchOf(std::span<const SocketRow* const> rows) {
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
