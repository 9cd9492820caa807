#include "core/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Error ListDirFd(int dirfd, std::string_view path_for_errors, std::vector<std::string>* names, bool dirs_only) {
  names->clear();
  // fdopendir takes over the descriptor it is given; the caller keeps dirfd.
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SystemError("open", path_for_errors, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    int errnum = errno;
    ::close(fd);
    return SystemError("open", path_for_errors, errnum);
  }
  ::rewinddir(dir.get());  // the duplicate shares its offset with dirfd
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        int errnum = errno;
        names->clear();
        return SystemError("readdir", path_for_errors, errnum);
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (dirs_only) {
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
    }
    names->emplace_back(e->d_name);
  }
  std::sort(names->begin(), names->end());
  return Error();
}

Error ListDir(const std::string& path, std::vector<std::string>* names, bool dirs_only) {
  names->clear();
  UniqueFd dir;
  if (Error err = OpenDir(path, &dir)) return err;
  return ListDirFd(dir.get(), path, names, dirs_only);
}

}  // namespace quellor::os
