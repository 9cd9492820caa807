#include "agents/sys/os_release.h"

#include "core/os/os.h"

namespace quellor::sys {

Result<std::string> GetOsRelease(std::string_view proc_root) {
  // A release is a few dozen bytes; more than a page is no release text.
  constexpr std::size_t kMaxBytes = 4096;
  std::string path(proc_root);
  path += "/sys/kernel/osrelease";
  std::string release;
  if (Error err = os::ReadFile(path, kMaxBytes, &release)) return err;
  auto lf = release.find('\n');
  if (lf != std::string::npos) release.resize(lf);
  return release;
}

}  // namespace quellor::sys
