#include "agents/sys/ps/diag_rows.h"

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "agents/sys/ps/walk_readings.h"
#include "core/ascii.h"

namespace quellor::ps {

void AppendListenerRow(const sys::DiagListener& listener, SocketTable* table) {
  // Written by hand rather than formatted: this runs for every listening
  // socket of the host on every request. The ten fields and their blanks
  // take at most 164 bytes.
  char line[192];
  std::size_t size = 0;
  std::array<std::string_view, SocketRow::kMinFields> fields;
  std::size_t count = 0;
  auto add = [&](std::string_view field) {
    if (count == fields.size() || sizeof line - size < field.size() + 1) return;
    std::memcpy(line + size, field.data(), field.size());
    fields[count++] = std::string_view(line + size, field.size());
    size += field.size();
    line[size++] = ' ';
  };
  char buf[40];
  auto decimal = [&](std::uint64_t v) {
    return std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  };
  auto hex = [](char* out, std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) *out++ = kUpperHexDigits[(v >> (4 * i)) & 0xF];
    return out;
  };

  char slot[24];
  char* slot_end = std::to_chars(slot, slot + sizeof slot - 1, table->size()).ptr;
  *slot_end++ = ':';
  add(std::string_view(slot, static_cast<std::size_t>(slot_end - slot)));
  // The tables print each 32-bit word of an address as the number it holds
  // in this machine's byte order.
  char* out = buf;
  const std::size_t words = listener.family == AF_INET ? 1 : 4;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word;
    std::memcpy(&word, listener.addr.data() + 4 * w, 4);
    out = hex(out, word, 8);
  }
  *out++ = ':';
  out = hex(out, listener.port, 4);
  add(std::string_view(buf, static_cast<std::size_t>(out - buf)));
  add(listener.family == AF_INET ? "00000000:0000" : "00000000000000000000000000000000:0000");
  add(kStateListen);
  add("00000000:00000000");
  add("00:00000000");
  add("00000000");
  add(decimal(listener.uid));
  add("0");
  add(decimal(listener.inode));
  table->Append(std::string_view(line, size - 1), fields);
}

namespace {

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

// Dumps family's listening sockets once, appending their rows to *table
// and noting the pieces in *reading (its table is left alone).
Error Dump(sys::SockDiag& diag, int family, std::uint8_t ext, SocketTable* table, WalkReading* reading) {
  std::vector<sys::DiagListener> listeners;
  if (Error err = diag.DumpListeners(family, &listeners, &reading->end_piece, ext)) return err;
  for (const sys::DiagListener& l : listeners) {
    AppendListenerRow(l, table);
    reading->row_piece.push_back(l.datagram);
  }
  return Error();
}

// The listening sockets of one family, dumped again while the dumps do not
// show every socket that stayed (walk_readings.h).
Error ReadFamily(sys::SockDiag& diag, int family, SocketTable* table) {
  // The first dump goes straight into the table: most come in one datagram.
  const std::size_t before = table->size();
  std::vector<WalkReading> readings(1);
  if (Error err = Dump(diag, family, 0, table, &readings[0])) return err;
  if (InOnePiece(readings[0])) return Error();
  readings[0].source = table;
  readings[0].first = before;
  const bool several = !readings[0].row_piece.empty() && readings[0].row_piece.back() > 1;
  const std::uint8_t next[] = {several ? kTosAndClass : kInfo, several ? kInfo : kTosAndClass, kMemory};
  static_assert(sizeof next / sizeof next[0] + 1 == kMaxWalkReadings);
  for (std::uint8_t ext : next) {
    WalkReading& r = readings.emplace_back();
    if (Error err = Dump(diag, family, ext, &r.table, &r)) return err;
    if (WalkCovered(readings)) break;
  }
  AppendReadings(readings, table);
  return Error();
}

}  // namespace

Error ReadListeningSockets(sys::SockDiag& diag, SocketTable* table) {
  SocketTable rows;
  if (Error err = ReadFamily(diag, AF_INET, &rows)) return err;
  if (Error err = ReadFamily(diag, AF_INET6, &rows); err && err.errnum() != ENOENT) return err;
  if (table->empty()) {
    *table = std::move(rows);
  } else {
    AppendRows(rows, table);
  }
  return Error();
}

}  // namespace quellor::ps
