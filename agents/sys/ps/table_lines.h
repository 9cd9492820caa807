// The text of a kernel socket table: reading its file line by line through
// one fixed buffer, and splitting a line into fields at runs of white space.
// Both are made for files of some ten thousand lines of about 150 bytes, of
// which most are passed over.
#ifndef QUELLOR_AGENTS_SYS_PS_TABLE_LINES_H_
#define QUELLOR_AGENTS_SYS_PS_TABLE_LINES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellor::ps {

// Lines longer than the read buffer are still read whole, up to this size; a
// longer line is skipped as malformed. Kernel lines are about 150 bytes.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Reads a file line by line through one fixed buffer. A line is handed out
// with its line feed; the text before end of file or an error comes without.
// A short read counts as the end of the file (see kShortRead in
// table_lines.cc).
//
// Pieces: each read() of the file is numbered from 1, and a line belongs to
// the piece in which its first byte came. For a kernel table this is the
// piece the kernel made it in: the kernel fills its buffer with whole rows
// and hands over all of it when asked for more than it holds, which every
// read but a first one limited by first_read does (the buffer is emptied of
// whole lines before each read). A first read of first_read bytes makes the
// kernel stop after the row that crosses that size; the rest of that row
// comes at the start of the next read, in front of the next piece, and
// belongs to the row's first byte's piece as it should.
class LineReader {
 public:
  enum class Status { kLine, kLast, kTooLong };

  // fd must stay open while the reader is used. first_read, when not 0,
  // limits the first read to that many bytes. before_piece, when set, is
  // asked before each read that would begin a new piece (every line read so
  // far handed out): when it says so, the reader stops as at the end, but
  // end_piece() stays 0.
  explicit LineReader(int fd, std::size_t first_read = 0, std::function<bool()> before_piece = nullptr);

  // The next line. kLast: the read reported end of file or an error, or read
  // short, and *line holds what came before it. kTooLong: the line passed
  // kMaxLineBytes; *line holds its beginning and the rest was skipped. *line
  // stays valid until the next call.
  Status Next(std::string_view* line);

  // The piece of the line Next last handed out.
  std::uint32_t piece() const { return piece_; }
  // The piece whose read showed the end (a short read, end of file or an
  // error); 0 before Next returned kLast.
  std::uint32_t end_piece() const { return end_piece_; }

 private:
  // The piece of the byte at buffer offset off.
  std::uint32_t PieceAt(std::size_t off) const;

  // Adds a piece of a line longer than the buffer, up to kMaxLineBytes.
  void AppendLong(std::string_view piece);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;  // start of the unread text
  std::size_t scan_ = 0;   // where to look for the next line feed
  std::size_t end_ = 0;    // end of the text in the buffer
  bool done_ = false;      // end of file, a read error or a short read was seen
  std::string long_;       // a line longer than the buffer
  bool too_long_ = false;  // the line passed kMaxLineBytes; the rest is skipped
  std::size_t first_read_;
  std::uint32_t reads_ = 0;        // reads made
  std::uint32_t piece_ = 0;        // of the last line handed out
  std::uint32_t long_piece_ = 0;   // of the line gathered in long_
  std::uint32_t end_piece_ = 0;
  std::function<bool()> before_piece_;
  // Where each read's bytes begin in the buffer, for the reads whose bytes
  // are still there: (offset, piece), in order.
  std::vector<std::pair<std::size_t, std::uint32_t>> starts_;
};

// Splits a stripped line at runs of white space (IsAsciiSpace): stores the
// first out.size() fields in out and returns the number of fields in the
// line. The fields are views into line.
std::size_t SplitFields(std::string_view line, std::span<std::string_view> out);

// Every field of a stripped line.
std::vector<std::string_view> AllFields(std::string_view line);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_TABLE_LINES_H_
