#include "agents/sys/ps/proc_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/ascii.h"
#include "core/os/io.h"
#include "core/os/os.h"

namespace quellor::ps {
namespace {

// Each read of an environment asks for this much; most fit in one.
constexpr std::size_t kEnvironPiece = 16 * 1024;

}  // namespace

bool EnvironEntryFinder::Feed(std::string_view piece) {
  while (!piece.empty()) {
    switch (state_) {
      case State::kEntryStart: {
        // Gather the entry's first bytes until they are as long as key, or
        // the entry ends first.
        std::string_view take = piece.substr(0, key_.size() - head_.size());
        const std::size_t nul = take.find('\0');
        if (nul != std::string_view::npos) {
          head_.clear();  // a short entry; the next one starts after it
          piece.remove_prefix(nul + 1);
          break;
        }
        head_.append(take);
        piece.remove_prefix(take.size());
        if (head_.size() == key_.size()) {
          state_ = head_ == key_ ? State::kInValue : State::kSkipping;
          head_.clear();
        }
        break;
      }
      case State::kSkipping: {
        const std::size_t nul = piece.find('\0');
        if (nul == std::string_view::npos) return false;
        piece.remove_prefix(nul + 1);
        state_ = State::kEntryStart;
        break;
      }
      case State::kInValue: {
        const std::size_t nul = piece.find('\0');
        TakeValue(piece.substr(0, nul));
        if (nul == std::string_view::npos) return false;
        state_ = State::kDone;
        return true;
      }
      case State::kDone:
        return true;
    }
  }
  return state_ == State::kDone;
}

void EnvironEntryFinder::TakeValue(std::string_view bytes) {
  EnvironValue& v = value_;
  if (v.head.size() < EnvironValue::kHeadBytes) {
    v.head.append(bytes.substr(0, EnvironValue::kHeadBytes - v.head.size()));
  }
  for (char c : bytes) {
    const std::uint64_t at = v.length++;
    if (!IsAsciiSpace(c)) {
      if (!any_solid_) first_solid_ = at;
      any_solid_ = true;
      last_solid_ = at;
    }
    // Every byte from the first solid one on, while they may still be the
    // core: white space inside it belongs to it.
    if (any_solid_ && at - first_solid_ < EnvironValue::kCoreBytes) v.core.push_back(c);
  }
}

std::optional<EnvironValue> EnvironEntryFinder::Value() const {
  if (state_ != State::kInValue && state_ != State::kDone) return std::nullopt;
  EnvironValue v = value_;
  v.core_length = any_solid_ ? last_solid_ - first_solid_ + 1 : 0;
  if (v.core_length <= EnvironValue::kCoreBytes) {
    v.core.resize(static_cast<std::size_t>(v.core_length));
  } else {
    v.core.clear();
  }
  return v;
}

Result<EnvironEntry> ReadEnvironEntry(int fd, const std::string& path, std::string_view key, std::size_t max_bytes) {
  EnvironEntryFinder finder(key);
  EnvironEntry out;
  char buf[kEnvironPiece];
  bool done = false;
  // One byte past the bound tells whether the block goes on.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  while (!done && out.bytes_read < limit) {
    const ssize_t n = os::Read(fd, buf, std::min(sizeof buf, limit - out.bytes_read));
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    const std::size_t fed = out.bytes_read;
    out.bytes_read += static_cast<std::size_t>(n);
    if (fed >= max_bytes) {
      out.cut = true;  // the byte past the bound: the entry had not ended within it
      break;
    }
    done = finder.Feed(std::string_view(buf, std::min(static_cast<std::size_t>(n), max_bytes - fed)));
    if (!done && out.bytes_read > max_bytes) out.cut = true;
  }
  if (!out.cut) out.value = finder.Value();
  return out;
}

namespace {

// Cuts out.text after the last whole line within max_bytes when it holds
// more.
void CutToWholeLines(std::size_t max_bytes, WholeLines& out) {
  if (out.text.size() > max_bytes) {
    out.cut = true;
    // The search starts at the last byte within the bound: "a\nb\nc" with bound 3 starts at index
    // 2, finds the line feed at 1 and keeps "a\n". A bound of 0 is handled apart because 0 - 1
    // would wrap and search the whole text.
    const std::size_t lf = max_bytes == 0 ? std::string::npos : out.text.rfind('\n', max_bytes - 1);
    out.text.resize(lf == std::string::npos ? 0 : lf + 1);
  }
}

}  // namespace

Result<WholeLines> ReadWholeLines(int fd, const std::string& path, std::size_t max_bytes) {
  // One byte past the bound tells whether the file goes on.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  Result<std::string> text = os::ReadFile(fd, path, {.max_bytes = limit});
  if (!text.ok()) return text.error();
  WholeLines out;
  out.text = std::move(*text);
  CutToWholeLines(max_bytes, out);
  return out;
}

}  // namespace quellor::ps
