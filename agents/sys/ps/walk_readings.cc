#include "agents/sys/ps/walk_readings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quellor::ps {
namespace {

// What tells two sockets apart.
struct SocketKey {
  std::string_view inode;
  std::string_view local;
  bool operator==(const SocketKey&) const = default;
};
struct SocketKeyHash {
  std::size_t operator()(const SocketKey& k) const {
    return std::hash<std::string_view>()(k.inode) * 31 + std::hash<std::string_view>()(k.local);
  }
};

SocketKey KeyOf(const SocketRow& row) { return {row.field(kColumnInode), row.field(kColumnLocalAddress)}; }

// Where a socket (or the walk's start or end) was shown: a piece, numbered
// across all readings, and its place there.
struct Place {
  std::uint32_t piece;
  std::int64_t pos;
};
constexpr std::int64_t kStartPos = -1;
constexpr std::int64_t kEndPos = std::numeric_limits<std::int64_t>::max();

// What one piece of a reading showed: its rows (indexes into the reading),
// and whether the walk's start or end came in it.
struct PieceItems {
  std::uint32_t piece = 0;
  std::vector<std::size_t> rows;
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
  explicit Cover(std::span<const WalkReading> readings) : readings_(readings) {
    for (const WalkReading& r : readings) {
      std::uint32_t pieces = std::max<std::uint32_t>(1, r.end_piece);
      for (std::uint32_t p : r.row_piece) pieces = std::max(pieces, p);
      const std::uint32_t base = total_;
      base_.push_back(base);
      total_ += pieces;
      starts_.push_back(Place{base, kStartPos});
      if (r.end_piece != 0) ends_.push_back(Place{base + r.end_piece - 1, kEndPos});
      for (std::size_t i = 0; i < r.table.size(); ++i) {
        shown_[KeyOf(r.table.rows()[i])].push_back(Place{base + r.row_piece[i] - 1, static_cast<std::int64_t>(i)});
      }
    }
    least_.assign(total_, kEndPos);
  }

  // Whether every boundary of reading k is spanned.
  bool Spanned(std::size_t k) {
    const WalkReading& r = readings_[k];
    std::vector<PieceItems> pieces;  // the pieces that showed something, in order
    auto at = [&](std::uint32_t piece) -> PieceItems& {
      auto it = std::lower_bound(pieces.begin(), pieces.end(), piece,
                                 [](const PieceItems& p, std::uint32_t n) { return p.piece < n; });
      if (it == pieces.end() || it->piece != piece) it = pieces.insert(it, Items(piece, false));
      return *it;
    };
    at(1).start = true;
    for (std::size_t i = 0; i < r.table.size(); ++i) at(r.row_piece[i]).rows.push_back(i);
    if (r.end_piece != 0) at(r.end_piece).end = true;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (!Spans(r, pieces[i], pieces[i + 1])) return false;
    }
    // No piece showed the end: the last one is followed by an unshown end.
    return r.end_piece != 0 || Spans(r, pieces.back(), Items(0, true));
  }

 private:
  // Whether a piece shows something of p before something of q.
  bool Spans(const WalkReading& r, const PieceItems& p, const PieceItems& q) {
    touched_.clear();
    auto note = [&](const Place& place) {
      if (least_[place.piece] == kEndPos) touched_.push_back(place.piece);
      least_[place.piece] = std::min(least_[place.piece], place.pos);
    };
    if (p.start) {
      for (const Place& place : starts_) note(place);
    }
    for (std::size_t i : p.rows) {
      for (const Place& place : shown_[KeyOf(r.table.rows()[i])]) note(place);
    }
    bool spanned = false;
    auto check = [&](const Place& place) { spanned = spanned || least_[place.piece] < place.pos; };
    for (std::size_t i : q.rows) {
      for (const Place& place : shown_[KeyOf(r.table.rows()[i])]) check(place);
    }
    if (q.end) {
      for (const Place& place : ends_) check(place);
    }
    for (std::uint32_t piece : touched_) least_[piece] = kEndPos;
    return spanned;
  }

  std::span<const WalkReading> readings_;
  std::vector<std::uint32_t> base_;
  std::uint32_t total_ = 0;
  std::vector<Place> starts_;
  std::vector<Place> ends_;
  std::unordered_map<SocketKey, std::vector<Place>, SocketKeyHash> shown_;
  std::vector<std::int64_t> least_;  // per piece: the first place of p's items shown there
  std::vector<std::uint32_t> touched_;
};

}  // namespace

bool InOnePiece(const WalkReading& reading) {
  return reading.end_piece == 1 &&
         std::all_of(reading.row_piece.begin(), reading.row_piece.end(), [](std::uint32_t p) { return p == 1; });
}

bool WalkCovered(std::span<const WalkReading> readings) {
  Cover cover(readings);
  for (std::size_t k = 0; k < readings.size(); ++k) {
    if (cover.Spanned(k)) return true;
  }
  return false;
}

namespace {

void AppendRow(const SocketRow& row, SocketTable* table) {
  std::array<std::string_view, SocketRow::kMinFields> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = row.field(i);
  table->Append(row.line(), fields);
}

}  // namespace

void AppendReadings(std::span<const WalkReading> readings, SocketTable* table) {
  for (const WalkReading& r : readings) AppendRows(r.table, table);
}

void AppendRows(const SocketTable& from, SocketTable* table) {
  for (const SocketRow& row : from.rows()) AppendRow(row, table);
}

SocketTable CopyRows(const SocketTable& table, std::size_t first) {
  SocketTable out;
  for (std::size_t i = first; i < table.size(); ++i) AppendRow(table.rows()[i], &out);
  return out;
}

}  // namespace quellor::ps
