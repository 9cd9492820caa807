/*
 * Reads files, links and directories through descriptors owned by UniqueFd, and closes the
 * descriptors from a given number up. Listings share one path: ListDir opens the directory,
 * ListDirFd copies out the names ReadDirNames gathered, and ReadDirNames filters and sorts what
 * ForEachDirEntry parses from getdents64. CloseDescriptorsFrom walks /proc/self/fd with the same
 * parser when close_range does not do the work. The parser starts at the descriptor's current
 * offset, so a caller that walks a directory again has to rewind it first.
 */
#include "core/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/os/io.h"

namespace quellor::os {
namespace {

// Closes the descriptors from first up that the open directory dir
// (/proc/self/fd) lists, dir itself left open; how many it closed.
Result<long> CloseListed(int dir, int first) {
  long closed = 0;
  Error walk = ForEachDirEntry(dir, "/proc/self/fd", [&](const char* name, unsigned char) {
    std::uint64_t fd = 0;
    // dir is in its own listing; closing it here would break the walk that is reading from it.
    if (!ParseDecimal(name, &fd) || fd < static_cast<std::uint64_t>(first) || fd > INT_MAX ||
        static_cast<int>(fd) == dir) {
      return;
    }
    // Safe while listing: the listing goes by descriptor number, so closing
    // one it has passed moves nothing it has still to show.
    ::close(static_cast<int>(fd));
    ++closed;
  });
  if (walk) return walk;
  return closed;
}

// Every number from first up to the hard limit of open descriptors.
Error CloseByNumber(int first, int list_errnum) {
  rlimit limit{};
  long last = kMaxDescriptorsClosedByNumber;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t most = limit.rlim_max;  // the soft limit is never above it
    // A limit above the bound is an error rather than a partial sweep, so success never hides
    // numbers that were not tried. list_errnum only serves that error.
    if (most != RLIM_INFINITY && most <= static_cast<rlim_t>(kMaxDescriptorsClosedByNumber)) {
      last = static_cast<long>(most);
    } else {
      return Error(ErrorCode::kIo,
                   fmt::format("close descriptors from {}: /proc/self/fd cannot be listed ({}) and the descriptor "
                               "limit is {}",
                               first, std::strerror(list_errnum),
                               most == RLIM_INFINITY ? std::string("unlimited") : std::to_string(most)),
                   list_errnum);
    }
  }
  // last is exclusive: with a limit of 1024 the final number is 1023. Most numbers may not be
  // open, so what close returns is ignored.
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
  return Error();
}

}  // namespace

// Tries three ways in turn: close_range, then the listing of /proc/self/fd, then each number up to
// the hard limit.
Error CloseDescriptorsFrom(int first) {
  // A negative first would turn into a huge unsigned number below: -1 would ask close_range to
  // start at 4294967295.
  first = std::max(first, 0);
#ifdef SYS_close_range
  // The raw call rather than the C library's wrapper, which only C
  // libraries of 2021 and later have.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return Error();
#endif
  UniqueFd dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return CloseByNumber(first, errno);
  // A second listing finds nothing left where the first worked as it
  // should; should it still find some, the numbers are gone through.
  int errnum = EIO;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0 && ::lseek(dir.get(), 0, SEEK_SET) != 0) {
      errnum = errno;
      break;
    }
    Result<long> closed = CloseListed(dir.get(), first);
    if (!closed.ok()) {
      errnum = closed.error().errnum() != 0 ? closed.error().errnum() : EIO;
      break;
    }
    // Only a pass that closed nothing counts as success. With first 3 and descriptors 5 and 9
    // open, pass 0 closes two, pass 1 closes none and returns; if both passes close some, errnum
    // is still EIO for the sweep.
    if (*closed == 0) return Error();
  }
  // Given up before the sweep, which may reach this number too; the destructor would otherwise
  // close it a second time.
  dir.reset();
  return CloseByNumber(first, errnum);
}

// On x86_64 and aarch64 the call made is SYS_fstat itself, where a C library's wrapper may choose
// newfstatat; this matters under a system-call filter. Either branch returns 0, or -1 with errno.
int Fstat(int fd, struct stat* st) {
#if defined(SYS_fstat) && (defined(__x86_64__) || defined(__aarch64__))
  return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
  return ::fstat(fd, st);
#endif
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // release empties other before reset closes the old descriptor, so no number has two owners.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// fd must not be the number already held: it would be closed and then kept as if open.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// readlinkat cuts a long target without saying so and adds no NUL. A result that fills the buffer
// is therefore taken as possibly cut and read again at twice the size: a target of 128 bytes fills
// the first buffer and is accepted at 256. On failure *target is empty.
Error ReadlinkAt(int dirfd, const char* name, std::string_view path_for_errors, std::string* target) {
  target->clear();
  std::size_t size = 128;
  for (;;) {
    target->resize(size);
    ssize_t n = ::readlinkat(dirfd, name, target->data(), size);
    if (n < 0) {
      int errnum = errno;
      target->clear();
      return SystemError("readlink", path_for_errors, errnum);
    }
    if (static_cast<std::size_t>(n) < size) {
      target->resize(static_cast<std::size_t>(n));
      auto nul = target->find('\0');
      if (nul != std::string::npos) target->resize(nul);
      return Error();
    }
    size *= 2;
  }
}

Error Readlink(const std::string& path, std::string* target) {
  return ReadlinkAt(AT_FDCWD, path.c_str(), path, target);
}

Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& options) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the regular-file check
  // can refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.regular_only ? O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    const int errnum = errno;
    Error err = SystemError("open", path, errnum);
    // A path that runs through something other than a directory counts as not found; the message
    // and errno stay those of the open.
    if (errnum == ENOTDIR) return Error(ErrorCode::kNotFound, err.message(), errnum);
    return err;
  }
  return ReadFile(fd.get(), path, options);
}

Result<std::string> ReadFile(int fd, std::string_view path_for_errors, const ReadFileOptions& options) {
  if (options.regular_only) {
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file examined is the one that is read.
    if (::fstat(fd, &st) != 0) return SystemError("stat", path_for_errors, errno);
    if (!S_ISREG(st.st_mode)) {
      return Error(ErrorCode::kInvalid, fmt::format("read {}: not a regular file", path_for_errors));
    }
  }
  // Reading one byte past the limit tells a file that is too long.
  const std::size_t limit =
      options.refuse_longer && options.max_bytes < SIZE_MAX ? options.max_bytes + 1 : options.max_bytes;
  constexpr std::size_t kChunk = 4096;
  std::string content;
  // Each turn grows content by up to a chunk, then shrinks it to what arrived. A short read just
  // goes round again; only a read of 0 bytes means the end.
  while (content.size() < limit) {
    const std::size_t old = content.size();
    const std::size_t want = std::min(kChunk, limit - old);
    content.resize(old + want);
    const ssize_t n = Read(fd, content.data() + old, want);
    if (n < 0) {
      const int errnum = errno;
      content.resize(old);
      return SystemError("read", path_for_errors, errnum);
    }
    content.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  // True only with refuse_longer: for max_bytes 10 the limit is 11, and an eleventh byte lands
  // here. Without it the limit is 10 and a longer file is simply cut there.
  if (content.size() > options.max_bytes) {
    return Error(ErrorCode::kInvalid, fmt::format("read {}: {} {} bytes", path_for_errors, options.longer_text,
                                                  options.max_bytes));
  }
  return content;
}

// On failure *content is emptied, so a caller never sees an earlier value.
Error ReadFile(const std::string& path, std::size_t max_bytes, std::string* content) {
  ReadFileOptions options;
  options.max_bytes = max_bytes;
  Result<std::string> read = ReadFile(path, options);
  if (!read.ok()) {
    content->clear();
    return read.error();
  }
  *content = std::move(*read);
  return Error();
}

Error OpenDir(const std::string& path, UniqueFd* dir) {
  dir->reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir->valid()) return SystemError("open", path, errno);
  return Error();
}

// Returns positions into names_, sorted by the bytes of the names; the names themselves do not
// move.
std::vector<std::uint32_t> DirNames::ByteOrder() const {
  // Names that are all runs of at most ten digits (a process's descriptors,
  // the processes of /proc) are ordered by integer keys rather than by text:
  // the digits in base 11 (0 for "no digit", d + 1 for digit d), most
  // significant first, order exactly as the texts do ("10" before "2", "1"
  // before "10"). A key and a position fit in 64 bits (11^10 < 2^35).
  constexpr std::size_t kMaxDigits = 10;
  constexpr int kPositionBits = 29;
  std::vector<std::uint32_t> order(names_.size());
  std::vector<std::uint64_t> keyed;
  if (names_.size() < (std::size_t{1} << kPositionBits)) {
    keyed.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const char* name = (*this)[i];
      std::uint64_t key = 0;
      std::size_t len = 0;
      for (; name[len] != '\0'; ++len) {
        // An eleventh digit or any other character stops the scan short of the NUL, and one such
        // name sends the whole set to the text sort.
        if (len == kMaxDigits || name[len] < '0' || name[len] > '9') break;
        key = key * 11 + static_cast<std::uint64_t>(name[len] - '0' + 1);
      }
      if (name[len] != '\0') {
        keyed.clear();
        break;
      }
      // Padding to ten places makes lengths comparable: "1" is 2 and "10" is 2 * 11 + 1 = 23; in
      // units of 11^8 they become 22 and 23, while "2" becomes 33.
      for (std::size_t pad = len; pad < kMaxDigits; ++pad) key *= 11;
      // With the position in the low bits, sorting the integers carries it along, and equal names
      // keep the order they were added in.
      keyed.push_back(key << kPositionBits | i);
    }
  }
  // Also holds for no names at all. Dropped keys, or too many names for 29 bits, leave keyed empty
  // and lead to the text sort.
  if (keyed.size() == names_.size()) {
    std::sort(keyed.begin(), keyed.end());
    const std::uint64_t mask = (std::uint64_t{1} << kPositionBits) - 1;
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = static_cast<std::uint32_t>(keyed[i] & mask);
    return order;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [this](std::uint32_t a, std::uint32_t b) { return std::strcmp((*this)[a], (*this)[b]) < 0; });
  return order;
}

Error DirNames::Add(std::string_view name) {
  // Offsets are kept in 32 bits, so text_ with this name and its NUL may not exceed UINT32_MAX
  // bytes; subtracting avoids a sum that could wrap.
  if (text_.size() > UINT32_MAX - name.size() - 1) return Error(ErrorCode::kInvalid, "names beyond 4 GiB");
  names_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.insert(text_.end(), name.begin(), name.end());
  text_.push_back('\0');
  return Error();
}

void DirNames::Clear() {
  text_.clear();
  names_.clear();
}

// name points into the local chunk, so fn must copy what it keeps. An error can come after fn has
// already seen earlier entries.
Error ForEachDirEntry(int dirfd, std::string_view path_for_errors,
                      const std::function<void(const char* name, unsigned char type)>& fn) {
  // The layout of a record: inode (8 bytes), offset (8), record length (2),
  // type (1), then the name and its NUL.
  constexpr std::size_t kReclenAt = 16, kTypeAt = 18, kNameAt = 19;
  alignas(8) char chunk[8 * 1024];
  for (;;) {
    const ssize_t n = RetryInterrupted([&] { return ::getdents64(dirfd, chunk, sizeof chunk); });
    if (n < 0) return SystemError("readdir", path_for_errors, errno);
    if (n == 0) return Error();
    const std::size_t end = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < end;) {
      std::uint16_t reclen;
      if (end - at <= kNameAt) return SystemError("readdir", path_for_errors, EIO);
      std::memcpy(&reclen, chunk + at + kReclenAt, sizeof reclen);
      // A length of 0 would loop forever and one past the end would read beyond what the kernel
      // filled in.
      if (reclen <= kNameAt || reclen > end - at) return SystemError("readdir", path_for_errors, EIO);
      const char* name = chunk + at + kNameAt;
      // With a NUL inside the record, the strcmp calls below and fn can treat name as a C string.
      if (std::memchr(name, '\0', reclen - kNameAt) == nullptr) return SystemError("readdir", path_for_errors, EIO);
      const unsigned char type = static_cast<unsigned char>(chunk[at + kTypeAt]);
      at += reclen;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) fn(name, type);
    }
  }
}

Error ReadDirNames(int dirfd, std::string_view path_for_errors, DirNames* names, bool dirs_only) {
  names->Clear();
  // Rewinds, so that the same descriptor can be listed again.
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return SystemError("readdir", path_for_errors, errno);
  Error err;
  Error walk = ForEachDirEntry(dirfd, path_for_errors, [&](const char* name, unsigned char type) {
    // The walk cannot be stopped from here, so after a failed Add the remaining entries are passed
    // over.
    if (err) return;
    if (dirs_only && type != DT_DIR) {
      struct stat st;
      // Some file systems report DT_UNKNOWN, and only then is the entry examined itself. Links are
      // not followed, so a link to a directory is left out, as is an entry that has since
      // vanished.
      if (type != DT_UNKNOWN || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
      }
    }
    err = names->Add(name);
  });
  // A failed Add takes precedence over an error of the walk; either one leaves names empty.
  if (!err) err = std::move(walk);
  if (err) {
    names->Clear();
    return err;
  }
  std::vector<std::uint32_t> order = names->ByteOrder();
  // Turns each sorted position into that name's offset in text_, so only the offsets are
  // reordered.
  for (std::uint32_t& i : order) i = names->names_[i];
  names->names_.swap(order);
  return Error();
}

Error ListDirFd(int dirfd, std::string_view path_for_errors, std::vector<std::string>* names, bool dirs_only) {
  names->clear();
  DirNames found;
  if (Error err = ReadDirNames(dirfd, path_for_errors, &found, dirs_only)) return err;
  names->reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) names->emplace_back(found[i]);
  return Error();
}

Error ListDir(const std::string& path, std::vector<std::string>* names, bool dirs_only) {
  // Needed here as well, since a failed OpenDir returns before ListDirFd can clear the names.
  names->clear();
  UniqueFd dir;
  if (Error err = OpenDir(path, &dir)) return err;
  return ListDirFd(dir.get(), path, names, dirs_only);
}

}  // namespace quellor::os
