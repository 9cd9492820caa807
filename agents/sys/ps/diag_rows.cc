#include "agents/sys/ps/diag_rows.h"

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

namespace quellor::ps {
namespace {

SocketRow ListenerRow(const sys::DiagListener& l, std::size_t slot) {
  return SocketRow::Dumped(std::span<const std::uint8_t>(l.addr.data(), l.family == AF_INET ? 4 : 16), l.port,
                           l.uid, l.inode, static_cast<std::uint32_t>(slot));
}

// Attributes asked for with the further dumps of a family: they make each
// socket's message longer (IPv4 on Linux 6 and 7: 124 bytes without, 140,
// 408 and 184 with these), so that the datagrams of each dump end at other
// sockets. After a dump of several datagrams the next one changes the
// length least (TOS and traffic class; 261 and 231 sockets a datagram share
// no boundary below 20,000 sockets); after one datagram that may have been
// full it changes it most (TCP information), so that the next dump's last
// datagram is no longer near full.
constexpr std::uint8_t kTosAndClass = (1 << (INET_DIAG_TOS - 1)) | (1 << (INET_DIAG_TCLASS - 1));
constexpr std::uint8_t kInfo = 1 << (INET_DIAG_INFO - 1);
constexpr std::uint8_t kMemory = (1 << (INET_DIAG_MEMINFO - 1)) | (1 << (INET_DIAG_SKMEMINFO - 1));

// Dumps family's listening sockets once into *listeners, appends their rows
// to *table and notes the pieces in *reading (its table is left alone).
// With room_for_as_many, the table is given room for as many rows again
// (the other family's, most often as many): room it does not use is never
// touched, and it spares copying the rows to make room for those.
Error Dump(sys::SockDiag& diag, int family, std::uint8_t ext, std::vector<sys::DiagListener>* listeners,
           SocketTable* table, WalkReading* reading, bool room_for_as_many = false) {
  if (Error err = diag.DumpListeners(family, listeners, &reading->end_piece, ext)) return err;
  table->Reserve(table->size() + listeners->size() * (room_for_as_many ? 2 : 1));
  reading->row_piece.reserve(reading->row_piece.size() + listeners->size());
  for (const sys::DiagListener& l : *listeners) {
    table->Append(ListenerRow(l, table->size()));
    reading->row_piece.push_back(l.datagram);
  }
  return Error();
}

}  // namespace

void AppendListenerRow(const sys::DiagListener& listener, SocketTable* table) {
  table->Append(ListenerRow(listener, table->size()));
}

Error ListenerDumps::ReadFirst(SocketTable* table) {
  families_[0].family = AF_INET;
  families_[1].family = AF_INET6;
  for (Family& f : families_) {
    // The first dump goes straight into the table: most come in one
    // datagram.
    f.first.first = table->size();
    if (Error err = Dump(diag_, f.family, 0, &listeners_, table, &f.first, f.family == AF_INET)) {
      if (f.family == AF_INET6 && err.errnum() == ENOENT) continue;
      return err;
    }
    f.read = true;
  }
  std::vector<sys::DiagListener>().swap(listeners_);  // its room is not needed while the rows are matched
  return Error();
}

bool ListenerDumps::whole() const {
  for (const Family& f : families_) {
    if (f.read && !InOnePiece(f.first)) return false;
  }
  return true;
}

Error ListenerDumps::ReadFamilyOn(Family& f, SocketTable* table) {
  std::vector<WalkReading> readings(1);
  readings[0].source = table;
  readings[0].first = f.first.first;
  readings[0].row_piece = f.first.row_piece;
  readings[0].end_piece = f.first.end_piece;
  const std::vector<std::uint32_t>& pieces = readings[0].row_piece;
  const bool several = !pieces.empty() && pieces.back() > 1;
  const std::uint8_t next[] = {several ? kTosAndClass : kInfo, several ? kInfo : kTosAndClass, kMemory};
  static_assert(sizeof next / sizeof next[0] + 1 == kMaxWalkReadings);
  for (std::uint8_t ext : next) {
    WalkReading& r = readings.emplace_back();
    if (Error err = Dump(diag_, f.family, ext, &listeners_, &r.table, &r)) return err;
    if (WalkCovered(readings)) break;
  }
  AppendReadings(readings, table);
  return Error();
}

Error ListenerDumps::ReadOn(SocketTable* table) {
  for (Family& f : families_) {
    if (!f.read || InOnePiece(f.first)) continue;
    if (Error err = ReadFamilyOn(f, table)) return err;
  }
  std::vector<sys::DiagListener>().swap(listeners_);
  return Error();
}

Error ReadListeningSockets(sys::SockDiag& diag, SocketTable* table) {
  SocketTable rows;
  ListenerDumps dumps(diag);
  if (Error err = dumps.ReadFirst(&rows)) return err;
  if (Error err = dumps.ReadOn(&rows)) return err;
  if (table->empty()) {
    *table = std::move(rows);
  } else {
    AppendRows(rows, table);
  }
  return Error();
}

}  // namespace quellor::ps
