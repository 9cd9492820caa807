#include "agents/sys/ps/table_lines.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/ascii.h"
#include "core/os/io.h"

namespace quellor::ps {
namespace {

// Each table file is read through a buffer of this size.
constexpr std::size_t kReadBufferSize = 256 * 1024;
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

}  // namespace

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

LineReader::LineReader(int fd, std::size_t first_read, std::function<bool()> before_piece)
    : fd_(fd), buf_(new char[kReadBufferSize]), first_read_(first_read), before_piece_(std::move(before_piece)) {}

std::uint32_t LineReader::PieceAt(std::size_t off) const {
  for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
    if (it->first <= off) return it->second;
  }
  return reads_;
}

LineReader::Status LineReader::Next(std::string_view* line) {
  long_.clear();
  too_long_ = false;
  for (;;) {
    char* nl = static_cast<char*>(std::memchr(buf_.get() + scan_, '\n', end_ - scan_));
    if (nl != nullptr) {
      std::size_t stop = static_cast<std::size_t>(nl - buf_.get()) + 1;
      std::string_view piece(buf_.get() + begin_, stop - begin_);
      piece_ = long_.empty() && !too_long_ ? PieceAt(begin_) : long_piece_;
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
      piece_ = long_.empty() && !too_long_ ? PieceAt(begin_) : long_piece_;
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
      for (auto& start : starts_) start.first = start.first >= begin_ ? start.first - begin_ : 0;
      while (starts_.size() > 1 && starts_[1].first == 0) starts_.erase(starts_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == kReadBufferSize) {
      // One line fills the whole buffer: gather it aside.
      if (long_.empty() && !too_long_) long_piece_ = PieceAt(0);
      AppendLong(std::string_view(buf_.get(), end_));
      end_ = 0;
      starts_.clear();
    }
    scan_ = end_;
    if (before_piece_ && reads_ > 0 && end_ == 0 && long_.empty() && before_piece_()) {
      done_ = true;  // asked to stop: the end was not seen
      continue;
    }
    std::size_t asked = kReadBufferSize - end_;
    if (reads_ == 0 && first_read_ != 0) asked = std::min(asked, first_read_);
    const ssize_t n = os::Read(fd_, buf_.get() + end_, asked);
    ++reads_;
    if (n <= 0) {
      done_ = true;
      end_piece_ = reads_;
      continue;
    }
    starts_.emplace_back(end_, reads_);
    end_ += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < std::min(asked, kShortRead)) {  // the end: see kShortRead
      done_ = true;
      end_piece_ = reads_;
    }
  }
}

void LineReader::AppendLong(std::string_view piece) {
  if (too_long_) return;
  if (long_.size() + piece.size() > kMaxLineBytes) {
    long_.append(piece.substr(0, kMaxLineBytes - long_.size()));
    too_long_ = true;
    return;
  }
  long_.append(piece);
}

}  // namespace quellor::ps
