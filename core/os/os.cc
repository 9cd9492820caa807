#include "core/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quellor::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.regular_only ? O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    const int errnum = errno;
    Error err = SystemError("open", path, errnum);
    if (errnum == ENOTDIR) return Error(ErrorCode::kNotFound, err.message(), errnum);
    return err;
  }
  if (options.regular_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalid, "read " + path + ": not a regular file");
  }
  // Reading one byte past the limit tells a file that is too long.
  const std::size_t limit =
      options.refuse_longer && options.max_bytes < SIZE_MAX ? options.max_bytes + 1 : options.max_bytes;
  constexpr std::size_t kChunk = 4096;
  std::string content;
  while (content.size() < limit) {
    const std::size_t old = content.size();
    const std::size_t want = std::min(kChunk, limit - old);
    content.resize(old + want);
    ssize_t n = ::read(fd.get(), content.data() + old, want);
    if (n < 0) {
      const int errnum = errno;
      content.resize(old);
      if (errnum == EINTR) continue;
      return SystemError("read", path, errnum);
    }
    content.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (content.size() > options.max_bytes) {
    return Error(ErrorCode::kInvalid,
                 "read " + path + ": " + std::string(options.longer_text) + " " + std::to_string(options.max_bytes) +
                     " bytes");
  }
  return content;
}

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

Error ReadDirNames(int dirfd, std::string_view path_for_errors, DirNames* names, bool dirs_only) {
  names->names_.clear();
  constexpr std::size_t kChunk = 32 * 1024;
  // The layout of a record: inode (8 bytes), offset (8), record length (2),
  // type (1), then the name and its NUL.
  constexpr std::size_t kReclenAt = 16, kTypeAt = 18, kNameAt = 19;
  auto fail = [&](int errnum) {
    names->names_.clear();
    return SystemError("readdir", path_for_errors, errnum);
  };
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return fail(errno);
  std::size_t used = 0;
  for (;;) {
    if (names->capacity_ - used < kChunk) {
      // Names are kept as 32-bit offsets.
      if (used > UINT32_MAX - kChunk) return fail(EOVERFLOW);
      const std::size_t capacity = std::max(2 * names->capacity_, used + kChunk);
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (used > 0) std::memcpy(grown.get(), names->buf_.get(), used);
      names->buf_ = std::move(grown);
      names->capacity_ = capacity;
    }
    char* const buf = names->buf_.get();
    const ssize_t n = ::getdents64(dirfd, buf + used, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    const std::size_t end = used + static_cast<std::size_t>(n);
    for (std::size_t at = used; at < end;) {
      std::uint16_t reclen;
      if (end - at <= kNameAt) return fail(EIO);
      std::memcpy(&reclen, buf + at + kReclenAt, sizeof reclen);
      if (reclen <= kNameAt || reclen > end - at) return fail(EIO);
      const char* name = buf + at + kNameAt;
      if (std::memchr(name, '\0', reclen - kNameAt) == nullptr) return fail(EIO);
      const unsigned char type = static_cast<unsigned char>(buf[at + kTypeAt]);
      bool keep = std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
      if (keep && dirs_only) {
        keep = type == DT_DIR;
        if (type == DT_UNKNOWN) {
          struct stat st;
          keep = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
      }
      if (keep) names->names_.push_back(static_cast<std::uint32_t>(at + kNameAt));
      at += reclen;
    }
    used = end;
  }
  const char* base = names->buf_.get();
  std::sort(names->names_.begin(), names->names_.end(),
            [base](std::uint32_t a, std::uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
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
  names->clear();
  UniqueFd dir;
  if (Error err = OpenDir(path, &dir)) return err;
  return ListDirFd(dir.get(), path, names, dirs_only);
}

}  // namespace quellor::os
