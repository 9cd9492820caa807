#include "config/paramstore/ca_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/os/os.h"

namespace quellor::paramstore {

Result<std::string> FindCaBundle(std::span<const char* const> paths) {
  std::string looked_at;
  for (const char* path : paths) {
    // Opened, not only looked at: the file must be readable with this
    // process's rights, and a path that names a FIFO must not block.
    os::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return std::string(path);
    if (!looked_at.empty()) looked_at += ", ";
    looked_at += path;
  }
  return Error(ErrorCode::kNotFound,
               "no CA certificates: none of " + looked_at + " is a readable file; AWS_CA_BUNDLE names another");
}

}  // namespace quellor::paramstore
