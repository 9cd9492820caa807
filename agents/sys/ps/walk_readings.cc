#include "agents/sys/ps/walk_readings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>

namespace quellor::ps {
namespace {

// Where a row was shown: a piece, numbered across all readings, and its
// place there; with the reading and row it is.
struct Entry {
  std::uint64_t hash;  // of the socket's inode and local address
  std::uint32_t piece;
  std::int64_t pos;
  std::uint32_t reading;
  std::uint32_t row;
};
constexpr std::int64_t kStartPos = -1;
constexpr std::int64_t kEndPos = std::numeric_limits<std::int64_t>::max();

std::uint64_t SocketHash(const SocketRow& row) {
  return row.ColumnHash(kColumnInode) * 1000003u ^ row.ColumnHash(kColumnLocalAddress);
}

bool SameSocket(const SocketRow& a, const SocketRow& b) {
  return SocketRow::CompareColumn(a, b, kColumnInode) == 0 &&
         SocketRow::CompareColumn(a, b, kColumnLocalAddress) == 0;
}

// The rows of all readings grouped by socket: rows of one socket (inode and
// local address) side by side, in reading order.
class Sockets {
 public:
  explicit Sockets(std::span<const WalkReading> readings) : readings_(readings) {
    std::uint32_t base = 0;
    for (std::uint32_t r = 0; r < readings.size(); ++r) {
      const WalkReading& reading = readings[r];
      std::uint32_t pieces = std::max<std::uint32_t>(1, reading.end_piece);
      for (std::uint32_t p : reading.row_piece) pieces = std::max(pieces, p);
      base_.push_back(base);
      const std::span<const SocketRow> rows = reading.Rows();
      row_base_.push_back(static_cast<std::uint32_t>(entries_.size()));
      for (std::uint32_t i = 0; i < rows.size(); ++i) {
        entries_.push_back(Entry{SocketHash(rows[i]), base + reading.row_piece[i] - 1, i, r, i});
      }
      base += pieces;
    }
    pieces_ = base;
    // By hash alone: should two sockets share one, their rows may interleave
    // and a socket then counts as two, which spans fewer boundaries and
    // drops fewer rows, never more.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.hash, a.reading, a.row) < std::tie(b.hash, b.reading, b.row);
    });
    group_.resize(entries_.size());
    at_.resize(entries_.size());
    std::uint32_t start = 0;
    for (std::uint32_t k = 0; k < entries_.size(); ++k) {
      if (k > 0 && (entries_[k].hash != entries_[k - 1].hash || !SameSocket(Row(entries_[k]), Row(entries_[k - 1])))) {
        start = k;
      }
      group_[k] = start;
      at_[row_base_[entries_[k].reading] + entries_[k].row] = k;
    }
  }

  std::uint32_t pieces() const { return pieces_; }
  std::uint32_t base(std::uint32_t reading) const { return base_[reading]; }
  const SocketRow& Row(const Entry& e) const { return readings_[e.reading].Rows()[e.row]; }

  // The entries of the socket of row i of reading r: its rows in every
  // reading.
  std::span<const Entry> Shown(std::uint32_t r, std::uint32_t i) const {
    std::uint32_t k = at_[row_base_[r] + i];
    std::uint32_t lo = group_[k];
    std::uint32_t hi = k + 1;
    while (hi < entries_.size() && group_[hi] == lo) ++hi;
    return std::span<const Entry>(entries_).subspan(lo, hi - lo);
  }

 private:
  std::span<const WalkReading> readings_;
  std::vector<std::uint32_t> base_;      // first piece number of each reading
  std::vector<std::uint32_t> row_base_;  // first entry index of each reading's rows, before sorting
  std::uint32_t pieces_ = 0;
  std::vector<Entry> entries_;           // sorted by socket
  std::vector<std::uint32_t> group_;     // per sorted entry: where its socket's entries begin
  std::vector<std::uint32_t> at_;        // per row (row_base_ + i): its sorted entry
};

// What one piece of a reading showed: its rows, and whether the walk's start
// or end came in it.
struct PieceItems {
  std::uint32_t piece = 0;
  std::vector<std::uint32_t> rows;
  bool start = false;
  bool end = false;
};

PieceItems Items(std::uint32_t piece, bool end) {
  PieceItems items;
  items.piece = piece;
  items.end = end;
  return items;
}

class Cover {
 public:
  explicit Cover(std::span<const WalkReading> readings) : readings_(readings), sockets_(readings) {
    for (std::uint32_t r = 0; r < readings.size(); ++r) {
      starts_.push_back(sockets_.base(r));
      if (readings[r].end_piece != 0) ends_.push_back(sockets_.base(r) + readings[r].end_piece - 1);
    }
    least_.assign(sockets_.pieces(), kEndPos);
  }

  // Whether every boundary of reading r is spanned.
  bool Spanned(std::uint32_t r) {
    const WalkReading& reading = readings_[r];
    std::vector<PieceItems> pieces;  // the pieces that showed something, in order
    auto at = [&](std::uint32_t piece) -> PieceItems& {
      if (pieces.empty() || pieces.back().piece < piece) {
        pieces.push_back(Items(piece, false));
        return pieces.back();
      }
      auto it = std::lower_bound(pieces.begin(), pieces.end(), piece,
                                 [](const PieceItems& p, std::uint32_t n) { return p.piece < n; });
      if (it == pieces.end() || it->piece != piece) it = pieces.insert(it, Items(piece, false));
      return *it;
    };
    at(1).start = true;
    for (std::uint32_t i = 0; i < reading.row_piece.size(); ++i) at(reading.row_piece[i]).rows.push_back(i);
    if (reading.end_piece != 0) at(reading.end_piece).end = true;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (!Spans(r, pieces[i], pieces[i + 1])) return false;
    }
    // No piece showed the end: the last one is followed by an unshown end.
    return reading.end_piece != 0 || Spans(r, pieces.back(), Items(0, true));
  }

 private:
  // Whether a piece shows something of p before something of q.
  bool Spans(std::uint32_t r, const PieceItems& p, const PieceItems& q) {
    touched_.clear();
    auto note = [&](std::uint32_t piece, std::int64_t pos) {
      if (least_[piece] == kEndPos) touched_.push_back(piece);
      least_[piece] = std::min(least_[piece], pos);
    };
    if (p.start) {
      for (std::uint32_t piece : starts_) note(piece, kStartPos);
    }
    for (std::uint32_t i : p.rows) {
      for (const Entry& e : sockets_.Shown(r, i)) note(e.piece, e.pos);
    }
    bool spanned = false;
    for (std::uint32_t i : q.rows) {
      for (const Entry& e : sockets_.Shown(r, i)) spanned = spanned || least_[e.piece] < e.pos;
      if (spanned) break;
    }
    if (q.end && !spanned) {
      for (std::uint32_t piece : ends_) spanned = spanned || least_[piece] < kEndPos;
    }
    for (std::uint32_t piece : touched_) least_[piece] = kEndPos;
    return spanned;
  }

  std::span<const WalkReading> readings_;
  Sockets sockets_;
  std::vector<std::uint32_t> starts_;  // per reading: its first piece
  std::vector<std::uint32_t> ends_;    // the pieces that showed an end
  std::vector<std::int64_t> least_;    // per piece: the first place of p's items shown there
  std::vector<std::uint32_t> touched_;
};

}  // namespace

bool InOnePiece(const WalkReading& reading) {
  return reading.end_piece == 1 &&
         std::all_of(reading.row_piece.begin(), reading.row_piece.end(), [](std::uint32_t p) { return p == 1; });
}

bool WalkCovered(std::span<const WalkReading> readings) {
  Cover cover(readings);
  for (std::uint32_t r = 0; r < readings.size(); ++r) {
    if (cover.Spanned(r)) return true;
  }
  return false;
}

void AppendReadings(std::span<const WalkReading> readings, SocketTable* table) {
  // Which rows to add, found before the table grows (a reading's rows may
  // be the table's own).
  Sockets sockets(readings);
  std::vector<const SocketRow*> add;
  for (std::uint32_t r = 0; r < readings.size(); ++r) {
    if (readings[r].source != nullptr) continue;  // in a table already
    const std::span<const SocketRow> rows = readings[r].Rows();
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      bool seen = false;
      for (const Entry& e : sockets.Shown(r, i)) {
        seen = seen || (e.reading < r && SocketRow::SameSocket(sockets.Row(e), rows[i]));
      }
      if (!seen) add.push_back(&rows[i]);
    }
  }
  for (const SocketRow* row : add) table->Append(*row);
}

void AppendRows(const SocketTable& from, SocketTable* table) {
  for (const SocketRow& row : from.rows()) table->Append(row);
}

}  // namespace quellor::ps
