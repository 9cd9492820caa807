// Feeds arbitrary environments and control-group files of a process to the
// naming of its container, through a fixture tree laid out like /proc: every
// source is reachable (the HOSTNAME entry, the devices line's /docker/ and
// /lxc/ forms, container ids in the unified and devices paths). A tag or an
// error comes back, never a crash: a tag has one of its two forms, an error
// is kNotFound and one short, clean line.
//
// Input: one byte of flags (bit 0: the process has an environment file,
// bit 1: a control-group file), two bytes (little-endian) that give the
// environment's length, the environment, then the control-group file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/sys/ps/container_name.h"
#include "core/ascii.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::uint64_t kPid = 4242;

bool IsTag(std::string_view tag) {
  if (tag.starts_with("HN=")) {
    const std::string_view id = tag.substr(3);
    if (id.size() != 12) return false;
    for (char c : id) {
      if (!quellor::IsAsciiDigit(c) && (c < 'a' || c > 'f')) return false;
    }
    return true;
  }
  if (tag.starts_with("LX=")) {
    const std::string_view name = tag.substr(3);
    return !name.empty() && name.find_first_of("@=:,/\n") == std::string_view::npos &&
           quellor::StripAsciiWhitespace(name) == name;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor;
  if (size < 3) return 0;
  // The process lives in a namespace of its own, apart from the tree's
  // "self": only such a process's environment and control groups are read.
  static const std::string dir = [] {
    const std::string root = fuzz::ScratchDir();
    const std::string d = root + "/" + std::to_string(kPid);
    for (const std::string& sub : {root + "/self", root + "/self/ns", d, d + "/ns"}) ::mkdir(sub.c_str(), 0700);
    fuzz::WriteFixture(root + "/self/ns/net", "");
    fuzz::WriteFixture(d + "/ns/net", "");
    return d;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t environ_size = std::min<std::size_t>(data[1] | std::size_t{data[2]} << 8, input.size());
  ::unlink((dir + "/environ").c_str());
  ::unlink((dir + "/cgroup").c_str());
  if (data[0] & 1) fuzz::WriteFixture(dir + "/environ", input.substr(0, environ_size));
  if (data[0] & 2) fuzz::WriteFixture(dir + "/cgroup", input.substr(environ_size));

  ps::ProcView view;
  view.source = std::make_shared<ps::LocalProcSource>(fuzz::ScratchDir());
  view.host_ns = 1;  // namespace support on
  view.local_names = ps::LocalHostNames("web-host");
  Result<std::string> tag = ps::getContainerName(view, kPid);
  if (tag.ok()) {
    if (!IsTag(*tag)) std::abort();
  } else if (tag.code() != ErrorCode::kNotFound || !fuzz::IsCleanText(tag.error().message()) ||
             tag.error().message().size() > 16384) {
    std::abort();
  }
  return 0;
}
