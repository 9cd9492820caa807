// Bounded reads of files whose content another process decides: its
// environment and its control groups under /proc/PID, each from a descriptor
// that a source (proc_source.h) opened.
//
// A process's environment can hold megabytes (a process that raises its
// stack limit may start a program with up to 6 MiB of arguments and
// environment, and may rewrite that memory afterwards). These readers take
// what they need in pieces, stop as soon as they have it, and never read past
// a bound, so that what a request costs stays linear in what it reads and
// small whatever other processes hold.
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_FILES_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_FILES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::ps {

// What is kept of an environment entry's value: enough to name a container
// from it and to quote it in a diagnostic, however long the value is.
struct EnvironValue {
  // A diagnostic quotes at most 256 bytes of a value, cut where no character
  // is split: the byte after them tells where that is.
  static constexpr std::size_t kHeadBytes = 257;
  // The value without white space around it is kept when it is this short
  // (a container's short id has 12 characters).
  static constexpr std::size_t kCoreBytes = 16;

  std::string head;              // the value's first kHeadBytes bytes (all of it when shorter)
  std::uint64_t length = 0;      // the value's length
  std::uint64_t core_length = 0;  // its length without ASCII white space (IsAsciiSpace) at both ends
  std::string core;              // those bytes when core_length <= kCoreBytes, else empty

  // The value without white space at both ends, when it was kept.
  std::optional<std::string_view> Core() const {
    if (core_length > kCoreBytes) return std::nullopt;
    return std::string_view(core);
  }
};

// Finds the first entry of an environment block that begins with key, the
// block fed in pieces of any size. Entries end in NUL bytes; the block's end
// ends the last one. This is a byte search: it keeps the start of the entry
// being looked at (at most key's length) and, of the entry found, what
// EnvironValue keeps, so its memory is bounded whatever the block holds.
class EnvironEntryFinder {
 public:
  explicit EnvironEntryFinder(std::string_view key) : key_(key) {}

  // Takes the next piece of the block. True once the entry has ended: what
  // follows does not matter.
  bool Feed(std::string_view piece);
  // After the last piece: the value of the first entry that begins with key
  // (what follows key), or nothing when no entry does.
  std::optional<EnvironValue> Value() const;

 private:
  enum class State { kEntryStart, kSkipping, kInValue, kDone };
  void TakeValue(std::string_view bytes);
  std::string key_;
  State state_ = State::kEntryStart;
  std::string head_;  // the current entry's first bytes, while they may still be key
  EnvironValue value_;
  std::uint64_t first_solid_ = 0, last_solid_ = 0;  // the first and last byte that is no white space
  bool any_solid_ = false;
};

// What ReadEnvironEntry found.
struct EnvironEntry {
  // The value of the first entry that begins with key; nothing when no entry
  // does, or when the bound came first.
  std::optional<EnvironValue> value;
  // max_bytes were read and neither the entry nor the block had ended.
  bool cut = false;
  // How many bytes of the file were read.
  std::size_t bytes_read = 0;
};

// Reads the environment block open as fd in pieces until the first entry
// that begins with key has ended, or to the end of the block; never more
// than max_bytes of it (and one byte more, to learn whether the block ends
// there). Fails as reading fails ("read <path>: <system message>").
Result<EnvironEntry> ReadEnvironEntry(int fd, const std::string& path, std::string_view key, std::size_t max_bytes);

// What ReadWholeLines found.
struct WholeLines {
  std::string text;
  // The file holds more than max_bytes; text ends with the last whole line
  // within them.
  bool cut = false;
};

// Reads the file open as fd whole, at most max_bytes of it: a longer file is
// cut after the last line feed within the bound, so that a line cut short
// never counts. Errors ("read <path>: <system message>") name path.
Result<WholeLines> ReadWholeLines(int fd, const std::string& path, std::size_t max_bytes);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_FILES_H_
