// How discovery reaches /proc: a few fixed operations on numbers.
//
// Every read of process information goes through a ProcSource: the list of
// processes with their network namespaces, the status of a process's
// network-namespace link, one look at a process (its namespace, its socket
// descriptors, the tables of its namespace, what names its container), and
// the tables of the helper's own namespace. A source takes only numbers (a
// process id, the parts of a look) and builds every path itself.
//
// What a look hands over is what an answer needs, and no more: socket
// descriptors as (descriptor, inode) numbers (no other descriptor is
// described), of the environment only what the first HOSTNAME entry's value
// needs for naming and quoting, and descriptors only of the socket tables and
// the control-group file, which any user may read. The environment and the
// control groups are given only for a process outside the source's own and
// process 1's network namespaces: the only processes whose container is ever
// named.
//
// Every part of a look is read relative to one descriptor of the process's
// directory, opened once: a pid that ends and is handed to another process
// meanwhile yields parts of the first process or failures, never a mix.
//
// There are two sources. LocalProcSource does the work in the calling
// process, under a root that tests point at a fixture tree: it is the only
// code of discovery that opens, lists or stats anything under /proc, and
// the process reader, start-up and tests run it. The serving helper holds
// no privilege and opens nothing: its source (reader::ReaderClient) asks
// the process reader, a child that runs a LocalProcSource and does nothing
// else (agents/quellor/reader/reader.h). Errors read the same either way ("open
// <root>/<pid>/fd/: <system message>" and the like), built from the errno
// of the failed call (LookStatus).
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_SOURCE_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_files.h"
#include "core/error.h"
#include "core/os/os.h"

namespace quellor::ps {

// The files of a process a source names. The numbers travel between the
// helper's processes: never reuse one.
enum class ProcFile : std::uint32_t {
  kEnviron = 1,  // <pid>/environ (only its HOSTNAME entry is ever handed over)
  kCgroup = 2,   // <pid>/cgroup
  kNetTcp = 3,   // <pid>/net/tcp; for kOwnProcess, net/tcp
  kNetTcp6 = 4,  // <pid>/net/tcp6; for kOwnProcess, net/tcp6
};
// Whether which may be opened for kOwnProcess: only the helper's own
// namespace's tables.
constexpr bool OwnProcessMayOpen(ProcFile which) { return which == ProcFile::kNetTcp || which == ProcFile::kNetTcp6; }

// The file's path below a process's directory ("environ", "net/tcp").
std::string_view ProcFileName(ProcFile which);

// Stands for the helper itself where a pid is asked for: its own network
// namespace's tables (<root>/net/tcp) and namespace link (<root>/self/ns/net).
inline constexpr ns_pid kOwnProcess = 0;

// The highest process id a kernel hands out (PID_MAX_LIMIT): no process has
// a higher one.
inline constexpr ns_pid kMaxPid = 4194304;
// The most processes one listing holds (one per pid), and the most
// descriptors one look at a process goes through (the kernel's default
// limit of open files per process). A listing that reaches its bound says
// so.
inline constexpr std::size_t kMaxProcesses = kMaxPid;
inline constexpr std::size_t kMaxDescriptorLinks = std::size_t{1} << 20;

// Of a process's environment, at most this much is read, and only up to
// the end of its first HOSTNAME entry: a process can start a program with
// 6 MiB of environment and rewrite it afterwards. Real environments hold a
// few kilobytes, and the kernel cuts each entry at 128 KiB.
inline constexpr std::size_t kMaxEnvironBytes = 1024 * 1024;
inline constexpr std::string_view kHostnameKey = "HOSTNAME=";

// A source's bounds; tests make them small.
struct SourceLimits {
  std::size_t max_processes = kMaxProcesses;
  std::size_t max_links = kMaxDescriptorLinks;
};

// A process of the listing: its pid, and the inode of its network namespace
// (0 when the link could not be examined, or is no file or link).
struct ProcessEntry {
  ns_pid pid = 0;
  ns_inode net_ns = 0;
};

// How a listing of processes ended, as the kernel said it.
struct ListingStatus {
  int errnum = 0;           // 0, or the errno of the failed call
  bool in_listing = false;  // the errno is the listing's (readdir), not the open's
  bool cut = false;         // kMaxProcesses were listed and more were there
};

struct ProcessList {
  std::vector<ProcessEntry> processes;
  bool cut = false;  // kMaxProcesses were listed and more were there
};

// The status of a namespace link: inode and mode (file type bits).
struct NamespaceStat {
  ns_inode inode = 0;
  std::uint32_t mode = 0;
};

// A socket descriptor of a process: its number and the socket's inode.
struct SocketDescriptor {
  std::uint32_t fd = 0;
  std::uint64_t inode = 0;
};

// The socket descriptors of a process, in the directory's order.
struct SocketListing {
  std::vector<SocketDescriptor> sockets;
  bool cut = false;  // the look went through kMaxDescriptorLinks descriptors and more were there
};

// The parts of a look (a bit mask).
inline constexpr std::uint32_t kLookNamespace = 1;  // the status of <pid>/ns/net
inline constexpr std::uint32_t kLookSockets = 2;    // the socket descriptors of <pid>/fd/
// net/tcp and net/tcp6, for a process outside the source's own namespace
// (or one whose namespace cannot be examined).
inline constexpr std::uint32_t kLookTables = 4;
// The first HOSTNAME entry of <pid>/environ and <pid>/cgroup, for a
// process outside the source's own and process 1's namespaces.
inline constexpr std::uint32_t kLookNaming = 8;
inline constexpr std::uint32_t kLookAll = kLookNamespace | kLookSockets | kLookTables | kLookNaming;

// How a part of a look turned out.
enum class PartState : std::uint32_t {
  kNotAsked = 0,
  kDone = 1,      // looked at: its errno (0, or the failed call's) tells the rest
  kNotGiven = 2,  // refused: the process is not one the part is given for
};

// What one look found, as the kernel said it: errnos, not messages, so that
// the process reader can hand it over as numbers. The socket descriptors
// come apart (LookAtProcess).
struct LookStatus {
  PartState ns_state = PartState::kNotAsked;
  int ns_errnum = 0;
  NamespaceStat ns;

  PartState sockets_state = PartState::kNotAsked;
  int sockets_errnum = 0;
  bool sockets_in_listing = false;  // the errno is the listing's (readdir), not the open's
  bool sockets_cut = false;

  PartState tables_state = PartState::kNotAsked;
  int tcp_errnum = 0, tcp6_errnum = 0;
  os::UniqueFd tcp, tcp6;

  PartState naming_state = PartState::kNotAsked;
  int cgroup_errnum = 0;
  os::UniqueFd cgroup;
  int environ_errnum = 0;
  bool environ_in_read = false;  // the errno is the read's, not the open's
  EnvironEntry hostname;         // the first HOSTNAME entry (bytes_read aside)
};

// One look at a process, as discovery takes it: each part asked a value or
// the error that the part met (also when it was not asked or not given).
struct ProcessLook {
  ns_pid pid = 0;
  // The inode of its network namespace, checked as NamespaceInode checks a
  // status.
  Result<ns_inode> ns = NotLooked();
  Result<SocketListing> sockets = NotLooked();
  Result<os::UniqueFd> tcp = NotLooked(), tcp6 = NotLooked();
  Result<EnvironEntry> hostname = NotLooked();
  Result<os::UniqueFd> cgroup = NotLooked();
  // The tables were not given: the process is in the source's own namespace,
  // whose tables are its own.
  bool tables_are_own = false;

  static Error NotLooked() { return Error(ErrorCode::kNotFound, "not looked at"); }
};

class ProcSource {
 public:
  virtual ~ProcSource() = default;

  // The /proc tree the paths in messages start with.
  virtual const std::string& root() const = 0;

  // The entries of <root> that are directories named by a decimal number
  // above 0, each with the inode of its network namespace, in no particular
  // order. Fails as opening ("open <root>: ...") or reading ("readdir
  // <root>: ...") the directory fails.
  virtual Result<ProcessList> ListProcesses() = 0;

  // The status of <root>/<pid>/ns/net, links followed (kOwnProcess:
  // <root>/self/ns/net). Fails with "stat <path>: <system message>".
  virtual Result<NamespaceStat> StatNetNamespace(ns_pid pid) = 0;

  // One look at pid (1 or more): the parts asked (kLook*), each read
  // relative to one descriptor of <root>/<pid>, opened once.
  virtual ProcessLook Look(ns_pid pid, std::uint32_t parts) = 0;

  // Says that Look(pid, parts) comes next, so that a source that asks
  // another process can send the question now and the answer is ready when
  // the caller, meanwhile busy with something else, takes it. Never changes
  // what any call returns. A source that reads in the calling process has
  // nothing to send ahead.
  virtual void AskAheadLook(ns_pid /*pid*/, std::uint32_t /*parts*/) {}

  // Opens a table of the helper's own namespace (kOwnProcess, and which
  // kNetTcp or kNetTcp6) for reading. Fails with "open <path>: <system
  // message>" (kNotFound when the path runs through something that is no
  // directory, as os::ReadFile).
  virtual Result<os::UniqueFd> OpenProcFile(ns_pid pid, ProcFile which) = 0;

  // The paths these operations name, for messages.
  std::string ProcessDir(ns_pid pid) const;  // "<root>/<pid>/"
  std::string NamespacePath(ns_pid pid) const;
  std::string DescriptorDir(ns_pid pid) const;
  std::string FilePath(ns_pid pid, ProcFile which) const;

  // The inode that a status of pid's namespace link shows. Fails when the
  // link is no regular file or link, or has no inode number ("stat <path>:
  // not a namespace file", "stat <path>: no inode number").
  Result<ns_inode> NamespaceInode(ns_pid pid, const NamespaceStat& st) const;

  // The look that status describes, its errors worded with this source's
  // paths; takes status's descriptors.
  ProcessLook LookFrom(ns_pid pid, LookStatus&& status, std::vector<SocketDescriptor> sockets) const;
};

// The errors of the operations, built from the errno of the failed call, so
// that every source words them alike.
Error OpenFailure(const std::string& path, int errnum);

// A source that reads <root> in the calling process.
class LocalProcSource : public ProcSource {
 public:
  explicit LocalProcSource(std::string root = "/proc", SourceLimits limits = {})
      : root_(std::move(root)), limits_(limits) {}

  const std::string& root() const override { return root_; }
  Result<ProcessList> ListProcesses() override;
  Result<NamespaceStat> StatNetNamespace(ns_pid pid) override;
  ProcessLook Look(ns_pid pid, std::uint32_t parts) override;
  Result<os::UniqueFd> OpenProcFile(ns_pid pid, ProcFile which) override;

  // Start-up reads, made once when the helper starts by a local source of
  // its own (before the serving process confines itself) or the process's
  // only source: the kernel release, <root>/sys/kernel/osrelease up to its
  // first line feed (sys::GetOsRelease).
  Result<std::string> ReadOsRelease() const;

  // The listing, one process at a time (fn returns false to stop: then
  // the listing stops there and reads as not cut).
  ListingStatus ForEachProcess(const std::function<bool(const ProcessEntry&)>& fn);

  // The look, its socket descriptors handed to on_socket one at a time in
  // the directory's order (on_socket returns false to stop: then the rest
  // are left out, and the listing reads as not cut).
  LookStatus LookAtProcess(ns_pid pid, std::uint32_t parts,
                           const std::function<bool(const SocketDescriptor&)>& on_socket);

  // Called after a look has opened the process's directory and before it
  // reads any part (tests: a pid reused between two steps).
  void SetAfterOpenForTesting(std::function<void()> fn) { after_open_ = std::move(fn); }

 private:
  // The namespaces whose processes are never named: this process's own and
  // process 1's (0 where one cannot be examined); looked up once.
  struct HostNamespaces {
    ns_inode own = 0, first = 0;
  };
  const HostNamespaces& Hosts();

  std::string root_;
  SourceLimits limits_;
  std::optional<HostNamespaces> hosts_;
  std::function<void()> after_open_;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_SOURCE_H_
