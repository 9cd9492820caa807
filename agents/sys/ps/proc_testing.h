// Test helpers for discovery: fixture trees laid out like /proc (socket
// tables, descriptor links, namespace files, environment and control groups).
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_TESTING_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_TESTING_H_

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/sys/ps/proc_view.h"
#include "agents/sys/ps/socket_row.h"
#include "agents/sys/ps/socket_table.h"
#include "agents/sys/ps/socket_table_testing.h"
#include "core/os/temp_dir_testing.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace quellor::ps::testing {

// Log capture: lines as "[LEVEL] message".
using log::testing::LogCapture;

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
class ProcFixture : public os::testing::TempDir {
 public:
  ProcFixture() {
    WriteFile("sys/kernel/osrelease", "5.10.0-fixture\n");
    WriteFile("ns-host", "");
    Process(1, "ns-host");
    Symlink("self", "1");
  }

  // A view of the tree with namespace support on, on a machine named
  // "web-host".
  ProcView View(bool listeners_first = false) const {
    struct stat st;
    ::stat(Path("ns-host").c_str(), &st);
    return ProcView{.host_ns = st.st_ino,
                    .listeners_first = listeners_first,
                    .local_names = LocalHostNames("web-host"),
                    .source = Source()};
  }

  // A local source over the tree.
  std::shared_ptr<LocalProcSource> Source() const { return std::make_shared<LocalProcSource>(path()); }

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

// A data line padded to 150 bytes with its line feed, as the kernel writes
// its IPv4 rows: 27 of them fill a page.
inline std::string PaddedTcpLine(int slot, std::string_view local, std::string_view state, std::string_view inode) {
  std::string line = TcpLine(slot, local, state, inode);
  line.pop_back();
  line.resize(149, ' ');
  return line + "\n";
}

// What the reads of a kernel table return, one string per read, for a
// reader that asks first_read bytes first (0: a whole buffer) and a whole
// buffer after that: the kernel fills a page with whole lines per read, and
// a first read that asks less stops after the line that crosses its size,
// the rest of that line coming at the start of the next read.
inline std::vector<std::string> KernelReads(const std::vector<std::string>& lines, std::size_t first_read = 0) {
  constexpr std::size_t kPage = 4096;
  std::vector<std::string> reads;
  std::string leftover;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string session;
    const std::size_t limit = reads.empty() && first_read != 0 ? first_read : kPage;
    while (i < lines.size() && session.size() < limit && session.size() + lines[i].size() <= kPage) {
      session += lines[i++];
    }
    if (reads.empty() && first_read != 0 && session.size() > first_read) {
      leftover = session.substr(first_read);
      session.resize(first_read);
      reads.push_back(session);
      continue;
    }
    reads.push_back(leftover + session);
    leftover.clear();
  }
  if (!leftover.empty()) reads.push_back(leftover);
  return reads;
}

// A source whose pid/net/tcp is served as a kernel serves it, one read at a
// time: each opening gets the next of the scripted readings (each a list of
// what its reads return), through a sequenced-packet socket, which hands
// each packet to one read and cannot be rewound. Everything else comes from
// the fixture tree.
class PiecewiseTableSource : public LocalProcSource {
 public:
  PiecewiseTableSource(std::string root, std::vector<std::vector<std::string>> readings)
      : LocalProcSource(std::move(root)), readings_(std::move(readings)) {}

  // A process's tcp table comes with a look at it: each look hands over the
  // next reading.
  ProcessLook Look(ns_pid pid, std::uint32_t parts) override {
    ProcessLook look = LocalProcSource::Look(pid, parts);
    if ((parts & kLookTables) != 0 && !look.tables_are_own) look.tcp = NextReading(pid);
    return look;
  }

  Result<os::UniqueFd> NextReading(ns_pid pid) {
    const ProcFile which = ProcFile::kNetTcp;
    if (opened_ == readings_.size()) return OpenFailure(FilePath(pid, which), ENOENT);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return OpenFailure("socketpair", errno);
    os::UniqueFd ours(sv[0]);
    os::UniqueFd theirs(sv[1]);
    for (const std::string& packet : readings_[opened_]) {
      if (::send(theirs.get(), packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
        return OpenFailure("send", errno);
      }
    }
    ++opened_;
    return ours;
  }

  std::size_t opened() const { return opened_; }

 private:
  std::vector<std::vector<std::string>> readings_;
  std::size_t opened_ = 0;
};

// The inode columns of rows, in order.
inline std::vector<std::string> Inodes(std::span<const SocketRow> rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.Field(kColumnInode));
  return out;
}
inline std::vector<std::string> Inodes(const SocketTable& t) { return Inodes(t.rows()); }

// A table read from a file "tcp" in fx of rows with these states and inodes,
// in order; row i has the local address 127.0.0.1, port 0x1F90 + i.
inline SocketTable TableOf(const ProcFixture& fx,
                           const std::vector<std::pair<std::string, std::string>>& states_inodes) {
  std::vector<std::string> lines;
  for (const auto& [state, inode] : states_inodes) {
    const int i = static_cast<int>(lines.size());
    lines.push_back(TcpLine(i, fmt::format("0100007F:{:04X}", 0x1F90 + i), state, inode));
  }
  fx.Table("tcp", lines);
  return getSocketsData(fx.Path("tcp"));
}

}  // namespace quellor::ps::testing

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_TESTING_H_
