// Test helpers for discovery: capturing the log, and building fixture trees
// laid out like /proc (socket tables, descriptor links, namespace files,
// environment and control groups).
#ifndef QUELLOR_AGENTS_SYS_PS_TEST_SUPPORT_H_
#define QUELLOR_AGENTS_SYS_PS_TEST_SUPPORT_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents/sys/ps/proc_view.h"
#include "core/os/temp_dir.h"
#include "log/log.h"

namespace quellor::ps::testing {

// Captures what the log writes to standard error while it lives. Lines()
// gives each line as "[LEVEL] message" (no date, time or process id).
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::LogLevel::kInfo) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    char path[] = "/tmp/quellor_log_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(fd_, 2);
    log::SetLevel(level);
    log::SetLinePrefix("");
  }
  ~LogCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    log::SetLevel(log::LogLevel::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written since the last call.
  std::vector<std::string> Lines() {
    std::string all;
    char buf[65536];
    ssize_t n;
    ::lseek(fd_, offset_, SEEK_SET);
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    offset_ += static_cast<off_t>(all.size());
    static const std::regex kHeader(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\[[A-Z]+\]) (pid\[\d+\] )?)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] != '\n') continue;
      std::string line = all.substr(start, i - start);
      lines.push_back(std::regex_replace(line, kHeader, "$1 ", std::regex_constants::format_first_only));
      start = i + 1;
    }
    if (start < all.size()) lines.push_back(all.substr(start) + "<no newline>");
    return lines;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
  off_t offset_ = 0;
};

inline constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One data line as the kernel writes it (with its line feed).
inline std::string TcpLine(int slot, std::string_view local, std::string_view state, std::string_view inode,
                           std::string_view remote = "00000000:0000") {
  return fmt::format("{:4}: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     slot, local, remote, state, inode);
}

// A fixture tree like /proc. Process 1 and "self" live in the host namespace.
class ProcFixture : public os::TempDir {
 public:
  ProcFixture() {
    WriteFile("sys/kernel/osrelease", "5.10.0-fixture\n");
    WriteFile("ns-host", "");
    Process(1, "ns-host");
    Symlink("self", "1");
  }

  // A view of the tree with namespace support on.
  ProcView View(bool listeners_first = false) const {
    struct stat st;
    ::stat(Path("ns-host").c_str(), &st);
    return ProcView{.root = path(), .host_ns = st.st_ino, .listeners_first = listeners_first};
  }

  // Writes a table file (header and lines) at rel.
  void Table(std::string_view rel, const std::vector<std::string>& lines) const {
    std::string content(kTcpHeader);
    for (const auto& l : lines) content += l;
    WriteFile(rel, content);
  }

  // A process directory: its namespace file is a hard link to ns_file (made
  // on first use), its descriptors are links to the given targets.
  void Process(std::uint64_t pid, const std::string& ns_file,
               const std::map<std::string, std::string>& fds = {}) const {
    std::string dir = std::to_string(pid);
    MakeDir(dir + "/fd");
    if (::access(Path(ns_file).c_str(), F_OK) != 0) WriteFile(ns_file, "");
    ::unlink(Path(dir + "/ns/net").c_str());
    HardLink(dir + "/ns/net", ns_file);
    for (const auto& [fd, target] : fds) Symlink(dir + "/fd/" + fd, target);
  }
};

}  // namespace quellor::ps::testing

#endif  // QUELLOR_AGENTS_SYS_PS_TEST_SUPPORT_H_
