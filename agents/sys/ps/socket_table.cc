#include "agents/sys/ps/socket_table.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "core/ascii.h"
#include "core/format.h"
#include "core/os/os.h"
#include "core/version/version.h"
#include "log/log.h"
#include "xnet/bind_str.h"

namespace quellor::ps {
namespace {

// Each table file is read through a buffer of this size.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Lines longer than the buffer are still read whole, up to this size; a
// longer line is skipped as malformed. Kernel lines are about 150 bytes.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Storage for kept rows grows in chunks of this size.
constexpr std::size_t kChunkSize = 16 * 1024;

// A read that returns fewer bytes than it asked for and fewer than this ends
// a table: the read that would find the end is not made.
//
// The kernel makes a table file through its sequence-file interface. Each
// read() fills a buffer of at least a page (4 KiB) with whole rows, walking
// its socket hashes as it goes, and hands it over; the buffer is handed over
// less than full only when the reader asked for less, when a row did not
// fit (every row is under 200 bytes), or when the walk found no further
// socket. A read that returns less than it asked for and less than a page
// minus the longest row, 512 bytes to spare, therefore ended the walk: every
// socket that was in the table all along has been shown. The read that would
// return nothing more would cost a second walk over every connection of the
// machine (the kernel starts that walk anew from the table's first row), and
// could only show rows again or rows of sockets made since. A regular file
// (the tests' tables) also reads short only at its end.
constexpr std::size_t kShortRead = 4096 - 512;

// One bit per byte of 16 bytes: set where the byte is white space.
unsigned SpaceMask16(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('\t'));  // \t \n \v \f \r: d <= 4
  const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, ctl)));
#else
  unsigned m = 0;
  for (int i = 0; i < 16; ++i) m |= static_cast<unsigned>(IsAsciiSpace(static_cast<char>(p[i]))) << i;
  return m;
#endif
}

// SplitFields for lines shorter than 256 bytes (every line the kernel
// writes): the white space of the line becomes a bit map, and the fields are
// read off its edges.
std::size_t SplitShortLine(std::string_view line, std::span<std::string_view> out) {
  constexpr std::size_t kMax = 256;
  const std::size_t size = line.size();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  std::uint64_t ws[kMax / 64] = {};
  // Whole chunks straight from the line; the last, partial one from a copy
  // padded with blanks, so that a blank always follows the line.
  const std::size_t whole = size / 16;
  for (std::size_t c = 0; c < whole; ++c) ws[c / 4] |= std::uint64_t{SpaceMask16(p + c * 16)} << (c * 16 % 64);
  alignas(16) unsigned char tail[16];
  std::memset(tail, ' ', sizeof tail);
  for (std::size_t i = whole * 16; i < size; ++i) tail[i - whole * 16] = p[i];
  const std::size_t tail_bit = whole * 16 % 64;
  ws[whole / 4] |= std::uint64_t{SpaceMask16(tail)} << tail_bit;
  if (tail_bit + 16 < 64) ws[whole / 4] |= ~std::uint64_t{0} << (tail_bit + 16);  // blanks beyond
  const std::size_t words = size / 64 + 1;
  std::uint64_t starts[kMax / 64];
  std::uint64_t ends[kMax / 64];
  std::uint64_t before = 1;  // what precedes the line counts as white space
  std::size_t total = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t prev = (ws[w] << 1) | before;  // bit i: byte i-1 is white space
    starts[w] = ~ws[w] & prev;
    ends[w] = ws[w] & ~prev;
    before = ws[w] >> 63;
    total += static_cast<std::size_t>(std::popcount(starts[w]));
  }
  std::size_t n = 0;
  std::size_t start = 0;
  for (std::size_t w = 0; w < words && n < out.size(); ++w) {
    std::uint64_t edges = starts[w] | ends[w];
    while (edges != 0 && n < out.size()) {
      const int b = std::countr_zero(edges);
      edges &= edges - 1;
      const std::size_t pos = w * 64 + static_cast<std::size_t>(b);
      if ((starts[w] >> b) & 1) {
        start = pos;
      } else {
        out[n++] = line.substr(start, pos - start);
      }
    }
  }
  return total;
}

// Splits a stripped line at runs of white space: stores the first out.size()
// fields in out and returns the number of fields in the line.
std::size_t SplitFields(std::string_view line, std::span<std::string_view> out) {
  if (line.size() < 256) return SplitShortLine(line, out);
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsAsciiSpace(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !IsAsciiSpace(line[i])) ++i;
    if (n < out.size()) out[n] = line.substr(start, i - start);
    ++n;
  }
  return n;
}

std::vector<std::string_view> AllFields(std::string_view line) {
  std::vector<std::string_view> fields(SplitFields(line, {}));
  SplitFields(line, fields);
  return fields;
}

// Reads a file line by line through one fixed buffer. A line is handed out
// with its line feed; the text before end of file or an error comes without.
// A short read counts as the end of the file (kShortRead).
class LineReader {
 public:
  enum class Status { kLine, kLast, kTooLong };

  explicit LineReader(int fd) : fd_(fd), buf_(new char[kReadBufferSize]) {}

  // The next line. kLast: the read reported end of file or an error, and
  // *line holds what came before it. kTooLong: the line passed kMaxLineBytes;
  // *line holds its beginning and the rest was skipped.
  Status Next(std::string_view* line) {
    long_.clear();
    too_long_ = false;
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(buf_.get() + scan_, '\n', end_ - scan_));
      if (nl != nullptr) {
        std::size_t stop = static_cast<std::size_t>(nl - buf_.get()) + 1;
        std::string_view piece(buf_.get() + begin_, stop - begin_);
        begin_ = scan_ = stop;
        if (too_long_) {
          *line = long_;
          return Status::kTooLong;
        }
        if (!long_.empty()) {
          AppendLong(piece);
          *line = long_;
          return too_long_ ? Status::kTooLong : Status::kLine;
        }
        *line = piece;
        return Status::kLine;
      }
      if (done_) {
        std::string_view piece(buf_.get() + begin_, end_ - begin_);
        begin_ = scan_ = end_;
        if (!long_.empty() || too_long_) {
          AppendLong(piece);
          *line = long_;
        } else {
          *line = piece;
        }
        return Status::kLast;
      }
      // No line feed in the buffer: make room and read on.
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == kReadBufferSize) {
        // One line fills the whole buffer: gather it aside.
        AppendLong(std::string_view(buf_.get(), end_));
        end_ = 0;
      }
      scan_ = end_;
      const std::size_t asked = kReadBufferSize - end_;
      ssize_t n = ::read(fd_, buf_.get() + end_, asked);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done_ = true;
        continue;
      }
      end_ += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < std::min(asked, kShortRead)) done_ = true;  // the end: see kShortRead
    }
  }

 private:
  // Adds a piece of a line longer than the buffer, up to kMaxLineBytes.
  void AppendLong(std::string_view piece) {
    if (too_long_) return;
    if (long_.size() + piece.size() > kMaxLineBytes) {
      long_.append(piece.substr(0, kMaxLineBytes - long_.size()));
      too_long_ = true;
      return;
    }
    long_.append(piece);
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;  // start of the unread text
  std::size_t scan_ = 0;   // where to look for the next line feed
  std::size_t end_ = 0;    // end of the text in the buffer
  bool done_ = false;      // end of file or a read error was seen
  std::string long_;       // a line longer than the buffer
  bool too_long_ = false;  // the line passed kMaxLineBytes; the rest is skipped
};

bool IsZeroFill(std::span<const std::string_view> fields, std::size_t n) {
  // An empty line, "0", or "0 0".
  if (n > 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i] != "0") return false;
  }
  return true;
}

// The columns that stay the same in every row of one listening socket, the
// inode first.
std::array<std::string_view, 5> SocketKey(const SocketRow& row) {
  return {row.field(kColumnInode), row.field(kColumnLocalAddress), row.field(kColumnRemoteAddress),
          row.field(kColumnState), row.field(kColumnUid)};
}

}  // namespace

std::vector<std::string_view> SocketRow::Fields() const { return AllFields(line_); }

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

void SocketTable::Append(std::string_view line, std::span<const std::string_view, SocketRow::kMinFields> fields) {
  SocketRow row;
  row.line_ = Store(line);
  for (std::size_t i = 0; i < SocketRow::kMinFields; ++i) {
    row.fields_[i] = row.line_.substr(static_cast<std::size_t>(fields[i].data() - line.data()), fields[i].size());
  }
  rows_.push_back(row);
}

bool ReadSocketTable(const std::string& path, TableMode mode, SocketTable* table) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log::Debugln("Warning: unable to open", path, ":", SystemError("open", path, errno));
    return false;
  }
  ReadSocketTableFd(fd.get(), path, mode, table);
  return true;
}

void ReadSocketTableFd(int fd, const std::string& path, TableMode mode, SocketTable* table) {
  LineReader reader(fd);
  std::string_view text;
  LineReader::Status status = reader.Next(&text);
  const std::string header(text);  // shown in messages as read
  (void)status;                     // a header without a line feed still counts

  std::array<std::string_view, SocketRow::kMinFields> fields;
  for (std::size_t line_no = 1;; ++line_no) {
    status = reader.Next(&text);
    if (status == LineReader::Status::kLast) break;
    if (status == LineReader::Status::kTooLong) {
      log::Warnf("Error parsing {} line {} [{}]->[] with header [{}]: line longer than {} bytes", path, line_no,
                 QuotePrefix(text, 64), Quote(header), kMaxLineBytes);
      continue;
    }
    std::string_view line = StripAsciiWhitespace(text);
    // Most rows are not kept: look at the state before splitting further.
    const bool all = mode == TableMode::kAllRows;
    std::size_t n = SplitFields(line, std::span(fields).first(all ? SocketRow::kMinFields : kColumnState + 1));
    if (n >= SocketRow::kMinFields) {
      if (!all) {
        if (fields[kColumnState] != kStateListen) {
          if (mode == TableMode::kListeningPrefix) break;
          continue;
        }
        SplitFields(line, fields);
      }
      table->Append(line, fields);
      continue;
    }
    if (IsZeroFill(fields, n)) continue;
    log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, line_no, Quote(text),
               ValueText(AllFields(line)), Quote(header), kNilText);
  }
}

SocketTable getSocketsData(const std::string& path) {
  SocketTable table;
  ReadSocketTable(path, TableMode::kAllRows, &table);
  return table;
}

bool ReadNamespaceTables(const std::string& dir, TableMode mode, SocketTable* table) {
  bool opened = ReadSocketTable(dir + "tcp", mode, table);
  ReadSocketTable(dir + "tcp6", mode, table);
  return opened;
}

namespace {

bool ReadSourceTable(ProcSource& source, ns_pid pid, ProcFile which, TableMode mode, SocketTable* table) {
  const std::string path = source.FilePath(pid, which);
  Result<os::UniqueFd> fd = source.OpenProcFile(pid, which);
  if (!fd.ok()) {
    log::Debugln("Warning: unable to open", path, ":", fd.error());
    return false;
  }
  ReadSocketTableFd(fd->get(), path, mode, table);
  return true;
}

}  // namespace

bool ReadNamespaceTables(ProcSource& source, ns_pid pid, TableMode mode, SocketTable* table) {
  bool opened = ReadSourceTable(source, pid, ProcFile::kNetTcp, mode, table);
  ReadSourceTable(source, pid, ProcFile::kNetTcp6, mode, table);
  return opened;
}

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
    for (int i = digits - 1; i >= 0; --i) *out++ = "0123456789ABCDEF"[(v >> (4 * i)) & 0xF];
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

SocketTable GetAllSocketData(const ProcView& view) {
  SocketTable table;
  ReadNamespaceTables(view.Source(), kOwnProcess, TableMode::kAllRows, &table);
  return table;
}

SocketTable GetProcessSocketData(const ProcView& view, ns_pid pid) {
  SocketTable table;
  ReadNamespaceTables(view.Source(), pid, TableMode::kAllRows, &table);
  return table;
}

std::vector<SocketRow> SelectSockets(std::span<const SocketRow> rows, std::span<const Criterion> criteria) {
  std::vector<SocketRow> out;
  for (const SocketRow& row : rows) {
    bool ok = true;
    for (const Criterion& c : criteria) {
      if (c.column >= SocketRow::kMinFields || row.field(c.column) != c.text) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(row);
  }
  return out;
}

void reverseBytes(std::span<std::uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

std::optional<xnet::IP> parseIPFromProc(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    int hi = HexDigitValue(hex[2 * i]);
    int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (hex.size() == 8) {
    reverseBytes(std::span<std::uint8_t>(b.data(), 4));
    return xnet::IP::V4(std::span<const std::uint8_t, 4>(b.data(), 4));
  }
  for (std::size_t word = 0; word < 4; ++word) reverseBytes(std::span<std::uint8_t>(b.data() + 4 * word, 4));
  return xnet::IP::V6(b);
}

std::optional<TcpAddr> parseAddrFromProc(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto ip = parseIPFromProc(text.substr(0, colon));
  if (!ip) return std::nullopt;
  std::string_view port_hex = text.substr(colon + 1);
  if (port_hex.empty()) return std::nullopt;
  unsigned port = 0;
  for (char c : port_hex) {
    int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<unsigned>(d);
    if (port > 0xFFFF) return std::nullopt;
  }
  return TcpAddr{*ip, static_cast<std::uint16_t>(port)};
}

std::string TcpAddrText(const TcpAddr& addr) { return xnet::FormatBindStr(addr.ip.Unmap(), addr.port); }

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

bool KernelListsListenersFirst(std::string_view release) {
  Result<version::Version> v = version::NewGeneric(release);
  return v.ok() && version::Compare(*v, version::Version("4.4.0")) >= 0;
}

}  // namespace quellor::ps
