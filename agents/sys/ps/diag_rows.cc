#include "agents/sys/ps/diag_rows.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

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

Error ReadListeningSockets(sys::SockDiag& diag, SocketTable* table) {
  std::vector<sys::DiagListener> v4;
  std::vector<sys::DiagListener> v6;
  if (Error err = diag.DumpListeners(AF_INET, &v4)) return err;
  if (Error err = diag.DumpListeners(AF_INET6, &v6); err && err.errnum() != ENOENT) return err;
  for (const sys::DiagListener& l : v4) AppendListenerRow(l, table);
  for (const sys::DiagListener& l : v6) AppendListenerRow(l, table);
  return Error();
}

}  // namespace quellor::ps
