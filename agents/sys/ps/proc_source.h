// How discovery reaches /proc: four fixed operations on numbers.
//
// Every read of process information goes through a ProcSource: the list of
// processes with their network namespaces, the status of a process's
// network-namespace link, the links of its open descriptors, and one of a
// fixed set of its files, opened for reading. A source takes only numbers
// (a process id, a file from ProcFile) and builds every path itself.
//
// LocalProcSource does the work in the calling process, under a root that
// tests point at a fixture tree. The serving helper holds no privilege and
// opens nothing: its source asks the process reader, a child that does
// nothing else (agents/quellor/reader.h). Errors read the same either way:
// "open <root>/<pid>/fd/: <system message>" and the like, built from the
// errno of the failed call.
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_SOURCE_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "core/error.h"
#include "core/os/os.h"

namespace quellor::ps {

// The files of a process a source opens. The numbers travel between the
// helper's processes: never reuse one.
enum class ProcFile : std::uint32_t {
  kEnviron = 1,  // <pid>/environ
  kCgroup = 2,   // <pid>/cgroup
  kNetTcp = 3,   // <pid>/net/tcp; for kOwnProcess, net/tcp
  kNetTcp6 = 4,  // <pid>/net/tcp6; for kOwnProcess, net/tcp6
};
inline constexpr std::uint32_t kProcFileFirst = 1;
inline constexpr std::uint32_t kProcFileLast = 4;
// Whether which may be asked of kOwnProcess: only the helper's own
// namespace's tables.
constexpr bool OwnProcessMayOpen(ProcFile which) { return which == ProcFile::kNetTcp || which == ProcFile::kNetTcp6; }

// The file's path below a process's directory ("environ", "net/tcp").
std::string_view ProcFileName(ProcFile which);

// Stands for the helper itself where a pid is asked for: its own network
// namespace's tables (<root>/net/tcp) and namespace link (<root>/self/ns/net).
inline constexpr ns_pid kOwnProcess = 0;

// The most processes one listing holds (the kernel's highest pid is
// 4,194,304), and the most descriptors one listing of a process holds (the
// kernel's default limit of open files per process). A listing that reaches
// its bound says so.
inline constexpr std::size_t kMaxProcesses = std::size_t{1} << 22;
inline constexpr std::size_t kMaxDescriptorLinks = std::size_t{1} << 20;

// A process of the listing: its pid, and the inode of its network namespace
// (0 when the link could not be examined, or is no file or link).
struct ProcessEntry {
  ns_pid pid = 0;
  ns_inode net_ns = 0;
};

// The status of a namespace link: inode and mode (file type bits).
struct NamespaceStat {
  ns_inode inode = 0;
  std::uint32_t mode = 0;
};

class ProcSource {
 public:
  virtual ~ProcSource() = default;

  // The /proc tree the paths in messages start with.
  virtual const std::string& root() const = 0;

  // The entries of <root> that are directories named by a decimal number
  // above 0, each with the inode of its network namespace, in no particular
  // order. *cut is set when kMaxProcesses were listed and more were there.
  // Fails as opening ("open <root>: ...") or reading ("readdir <root>: ...")
  // the directory fails.
  virtual Error ListProcesses(std::vector<ProcessEntry>* out, bool* cut) = 0;

  // The status of <root>/<pid>/ns/net, links followed (kOwnProcess:
  // <root>/self/ns/net). Fails with "stat <path>: <system message>".
  virtual Result<NamespaceStat> StatNetNamespace(ns_pid pid) = 0;

  // Calls fn with the number and link target of each open descriptor of
  // pid, in the directory's order (entries whose names are no descriptor
  // numbers are passed over; a link that cannot be read, closed meanwhile,
  // is skipped). A target is cut at its first NUL byte; the view is valid
  // during the call only. *cut is set when kMaxDescriptorLinks were listed
  // and more were there. Fails as opening ("open <root>/<pid>/fd/: ...") or
  // reading ("readdir <root>/<pid>/fd/: ...") the directory fails; fn may
  // have been called before a read failed.
  virtual Error ListDescriptorLinks(ns_pid pid, const std::function<void(std::uint32_t fd, std::string_view target)>& fn,
                                    bool* cut) = 0;

  // Opens which of pid for reading. Fails with "open <path>: <system
  // message>" (kNotFound when the path runs through something that is no
  // directory, as os::ReadFile).
  virtual Result<os::UniqueFd> OpenProcFile(ns_pid pid, ProcFile which) = 0;

  // The paths these operations name, for messages.
  std::string ProcessDir(ns_pid pid) const;  // "<root>/<pid>/"
  std::string NamespacePath(ns_pid pid) const;
  std::string DescriptorDir(ns_pid pid) const;
  std::string FilePath(ns_pid pid, ProcFile which) const;
};

// The errors of the operations, built from the errno of the failed call, so
// that every source words them alike.
Error OpenFailure(const std::string& path, int errnum);

// A source that reads <root> in the calling process.
class LocalProcSource : public ProcSource {
 public:
  explicit LocalProcSource(std::string root = "/proc") : root_(std::move(root)) {}

  const std::string& root() const override { return root_; }
  Error ListProcesses(std::vector<ProcessEntry>* out, bool* cut) override;
  Result<NamespaceStat> StatNetNamespace(ns_pid pid) override;
  Error ListDescriptorLinks(ns_pid pid, const std::function<void(std::uint32_t fd, std::string_view target)>& fn,
                            bool* cut) override;
  Result<os::UniqueFd> OpenProcFile(ns_pid pid, ProcFile which) override;

 private:
  std::string root_;
};

// A descriptor's name as a number: decimal digits without a leading zero
// ("0" aside), below 2^31.
bool ParseDescriptorName(const char* name, std::uint32_t* fd);

// Whether the decimal text of a sorts before that of b, byte by byte ("10"
// before "2").
bool DecimalTextLess(std::uint64_t a, std::uint64_t b);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_SOURCE_H_
