// Readings of the kernel's listening sockets that came in pieces, and when
// they are sure to show every socket that stayed while they were taken.
//
// A table file and a socket-diagnostics dump are both walks of the kernel's
// hash of listening sockets (bucket by bucket, each bucket from its head).
// The kernel makes them in pieces: a page of the file per read, a datagram
// of the dump per receive. Within one piece the walk is exact: each bucket
// is walked under its lock (or under RCU, which passes over no entry that
// stays), so every socket there throughout the piece is shown. Between two
// pieces the kernel lets go, and for the next one it walks anew to the
// bucket it had reached and past as many sockets of the namespace as it had
// passed there. When one before that point went away in between, it lands
// one too far and never shows the socket it had come to (ListenIndex says
// what happens when one was added). Nothing in either interface tells.
//
// What makes a missed socket visible is that the kernel never reorders a
// bucket: a socket is put at its bucket's head or tail and taken out where it
// is, and a socket's bucket is fixed by its address and port. So any two
// sockets that exist at the same time keep one order in every walk. Take a
// reading R and two neighbouring pieces of it, p and q (q the next piece
// with any row). A socket S that R passed over between them lies, in walk
// order, after every row of p and before every row of q. If some piece P of
// any reading shows a row a of p and, later, a row x of q, and S stayed
// while all these readings were taken, then a < S < x held when P was made
// as well, and P, which is exact, showed S. Such a P spans the boundary
// between p and q. The first piece of every reading starts the walk, so
// nothing lies before it; the walk's end counts as a row after all others,
// shown in the piece that showed the end (a read that came back short, the
// first row in another state after the listening ones, a datagram that
// could have taken another socket). When every boundary of one reading,
// the one before its end included, is spanned, every socket that stayed is
// in the union of the readings.
//
// The argument needs every piece but the one that shows the end to hold a
// row, which holds for a table read up to its first row in another state
// (TableMode::kListeningPrefix: a piece that begins with such a row shows
// the end) and for a dump; a whole table of a kernel that mixes other rows
// into its listening part is read once, as before.
//
// A reading in one piece that also shows its end has no boundary at all
// and is exact by itself: it is taken alone, as before.
//
// Sockets are told apart by inode and local address; rows of one socket in
// several readings are one socket (ListenIndex counts them once).
#ifndef QUELLOR_AGENTS_SYS_PS_WALK_READINGS_H_
#define QUELLOR_AGENTS_SYS_PS_WALK_READINGS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agents/sys/ps/socket_row.h"
#include "agents/sys/ps/socket_rows.h"

namespace quellor::ps {

// Readings of one walk taken in one request at most: the first and up to
// three more. Each further reading of a text table starts its pieces at
// another place (FirstReadSize), each further dump packs its datagrams
// differently; together they leave a boundary unspanned only when the
// sockets on both sides of it went away between every two readings. At the
// bound the answer is the union of the readings taken (every row in it was
// a listening socket during the request), as it was before the readings
// were checked.
inline constexpr int kMaxWalkReadings = 4;

// One reading of a walk: its rows, the piece each came in (numbered from 1,
// the first piece starts the walk), and the piece that showed the walk's
// end (0: none did). The rows are table's, or, with source set, the
// row_piece.size() rows of *source from its first-th row on.
struct WalkReading {
  SocketTable table;
  const SocketTable* source = nullptr;
  std::size_t first = 0;
  std::vector<std::uint32_t> row_piece;  // one per row
  std::uint32_t end_piece = 0;

  std::span<const SocketRow> Rows() const {
    return source != nullptr ? std::span<const SocketRow>(source->rows()).subspan(first, row_piece.size())
                             : std::span<const SocketRow>(table.rows());
  }
};

// Whether the reading came in one piece that also showed the end.
bool InOnePiece(const WalkReading& reading);

// Whether one of the readings has every boundary spanned by some piece of
// the readings (see above), so that their union holds every socket that
// stayed while they were taken.
bool WalkCovered(std::span<const WalkReading> readings);

// Appends to *table the rows of the readings that hold their own rows, but
// for rows of a socket an earlier reading showed in the same columns 1, 2,
// 3, 7 and 9 (ListenIndex would count them once and keep the first).
void AppendReadings(std::span<const WalkReading> readings, SocketTable* table);
// Appends the rows of from to *table.
void AppendRows(const SocketTable& from, SocketTable* table);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_WALK_READINGS_H_
