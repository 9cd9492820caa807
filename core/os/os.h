// Small operating-system helpers: descriptors that close themselves, closing
// all descriptors from one up, reading a symbolic link, reading a small file
// whole (by path or through a descriptor), and listing a directory.
//
// Every helper reports failure as an Error in the layout "op path: message".
#ifndef QUELLOR_CORE_OS_OS_H_
#define QUELLOR_CORE_OS_OS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct stat;

namespace quellor::os {

// An open file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes every descriptor from first up. Meant for a process of one thread
// (a child just forked, before it runs anything of its own): nothing may
// open descriptors meanwhile.
//
// It works on every kernel the helper runs on. close_range (Linux 5.9) where
// the kernel has it and lets it be made; where the call fails (ENOSYS before
// 5.9, EPERM under a container's system-call filter that does not know it;
// with these arguments it fails for no other reason), each descriptor that
// /proc/self/fd lists; where that cannot be listed (no /proc, or not one free
// descriptor to list it with), every number from first up to the hard limit
// of open descriptors, which no descriptor can pass unless the limit was
// lowered after it was opened. Fails only in that last case when the limit
// is above kMaxDescriptorsClosedByNumber: "close descriptors from <first>:
// /proc/self/fd cannot be listed (<system message>) and the descriptor limit
// is <limit>".
Error CloseDescriptorsFrom(int first);

// The most descriptor numbers CloseDescriptorsFrom tries one by one: the
// kernel's default ceiling of the descriptor limit (fs.nr_open).
inline constexpr long kMaxDescriptorsClosedByNumber = 1 << 20;

// Reads the target of the symbolic link at path into *target. The first
// attempt uses a 128-byte buffer; a target that fills the buffer is read again
// with a buffer twice as large, until it fits. The target is cut at its first
// NUL byte. On failure *target is left empty and the error reads
// "readlink <path>: <system message>".
Error Readlink(const std::string& path, std::string* target);

// Same as Readlink for the link `name` inside the directory open as dirfd;
// errors name `path_for_errors`.
Error ReadlinkAt(int dirfd, const char* name, std::string_view path_for_errors, std::string* target);

// How ReadFile treats what it finds.
struct ReadFileOptions {
  // The most bytes taken from the file.
  std::size_t max_bytes = 1 << 20;
  // A file longer than max_bytes is cut there; with refuse_longer it is
  // refused instead: "read <path>: <longer_text> <max_bytes> bytes".
  bool refuse_longer = false;
  std::string_view longer_text = "larger than";
  // Take regular files only ("read <path>: not a regular file"). The file is
  // then opened without waiting, so that a FIFO cannot hold the caller up.
  bool regular_only = false;
};

// Reads the file at path whole. A file that does not exist, or whose path
// runs through something that is not a directory, fails with kNotFound
// ("open <path>: No such file or directory"); other failures read
// "open|stat|read <path>: <system message>".
Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& options);

// The same for a file already open as fd (which stays open), read from
// where it stands; errors name path_for_errors ("read <path>: ..."). It
// makes no other call than read(2), in pieces of at most 4 KiB (and fstat(2)
// with regular_only), so that a process under a system-call filter that
// allows read may use it on a descriptor handed to it.
Result<std::string> ReadFile(int fd, std::string_view path_for_errors, const ReadFileOptions& options);

// Reads the file at path whole into *content, at most max_bytes of it (a
// longer file is cut there). On failure *content is empty.
Error ReadFile(const std::string& path, std::size_t max_bytes, std::string* content);

// Opens the directory at path for reading (and for the *at calls).
Error OpenDir(const std::string& path, UniqueFd* dir);

// The status of the open descriptor fd, as fstat(2): 0, or -1 with errno.
// It makes the fstat system call itself where the architecture has one
// (amd64, arm64): C libraries from glibc 2.33 on stat a descriptor through
// newfstatat with an empty path, which a system-call filter cannot tell
// from a lookup by path, and the serving process's filter allows only
// fstat.
int Fstat(int fd, struct stat* st);

// Names of directory entries, all in one buffer: no allocation per entry.
// Each name ends in a NUL byte, ready for the *at calls.
class DirNames {
 public:
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  const char* operator[](std::size_t i) const { return text_.data() + names_[i]; }

  // The positions of the names, in ascending byte order of the names.
  std::vector<std::uint32_t> ByteOrder() const;

  // Appends a name (without NUL bytes). Fails when the names would pass
  // 4 GiB.
  Error Add(std::string_view name);
  void Clear();

 private:
  friend Error ReadDirNames(int dirfd, std::string_view path_for_errors, DirNames* names, bool dirs_only);
  std::vector<char> text_;            // the names, each with its NUL
  std::vector<std::uint32_t> names_;  // where each name starts in text_
};

// Calls fn with the name (NUL-terminated) and type (DT_*) of each entry of
// the directory open as dirfd, from where its reading stands (a directory
// just opened: its start) and in the order the directory gives them, "."
// and ".." left out. The entries are read with
// getdents64 through a small buffer on the stack, some hundred at a time, and fn
// sees each while its chunk is fresh: it may use dirfd meanwhile (the *at
// calls). Errors read "readdir <path_for_errors>: <system message>".
Error ForEachDirEntry(int dirfd, std::string_view path_for_errors,
                      const std::function<void(const char* name, unsigned char type)>& fn);

// Reads the names of the directory open as dirfd (from its start; dirfd
// stays open) into *names, in ascending byte order. With dirs_only, only
// entries that are directories. Errors read "readdir <path_for_errors>:
// <system message>"; on failure *names is empty.
Error ReadDirNames(int dirfd, std::string_view path_for_errors, DirNames* names, bool dirs_only = false);

// The names of the entries of a directory (without "." and ".."), in
// ascending byte order. With dirs_only, only entries that are directories.
// On failure *names is empty.
Error ListDir(const std::string& path, std::vector<std::string>* names, bool dirs_only = false);
// The same for a directory already open as dirfd (which stays open); errors
// name path_for_errors.
Error ListDirFd(int dirfd, std::string_view path_for_errors, std::vector<std::string>* names, bool dirs_only = false);

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_OS_H_
