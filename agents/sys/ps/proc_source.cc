/*
 * Looks at processes through a /proc tree and turns what the system calls returned into results or
 * worded errors. LookAtProcess opens a process's directory, reads the parts asked relative to it
 * and records errnos and descriptors in a LookStatus, while sockets go out through a callback.
 * LookFrom then turns that status and the gathered sockets into a ProcessLook, and Look joins the
 * two. Listings take the same two steps, ForEachProcess noting the errno and ListProcesses wording
 * it. The namespaces found by Hosts, kept after the first lookup, decide whether socket tables and
 * naming data are given out.
 */
#include "agents/sys/ps/proc_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "agents/sys/os_release.h"
#include "agents/sys/ps/socket_link.h"
#include "core/ascii.h"

namespace quellor::ps {

std::string_view ProcFileName(ProcFile which) {
  switch (which) {
    case ProcFile::kEnviron: return "environ";
    case ProcFile::kCgroup: return "cgroup";
    case ProcFile::kNetTcp: return "net/tcp";
    case ProcFile::kNetTcp6: return "net/tcp6";
  }
  // Reached when which holds a number that no enumerator has, as a ProcFile cast from an integer
  // can.
  return "?";
}

std::string ProcSource::ProcessDir(ns_pid pid) const { return root() + "/" + std::to_string(pid) + "/"; }

std::string ProcSource::NamespacePath(ns_pid pid) const {
  // kOwnProcess is 0, and ProcessDir would turn it into "<root>/0/", which names no process.
  if (pid == kOwnProcess) return root() + "/self/ns/net";
  return ProcessDir(pid) + "ns/net";
}

std::string ProcSource::DescriptorDir(ns_pid pid) const { return ProcessDir(pid) + "fd/"; }

std::string ProcSource::FilePath(ns_pid pid, ProcFile which) const {
  // The helper's own files sit directly below the root: kNetTcp gives "/proc/net/tcp" here, but
  // "/proc/7/net/tcp" for pid 7.
  if (pid == kOwnProcess) return root() + "/" + std::string(ProcFileName(which));
  return ProcessDir(pid) + std::string(ProcFileName(which));
}

Error OpenFailure(const std::string& path, int errnum) {
  Error err = SystemError("open", path, errnum);
  // Only the code changes. The message and errno stay those of the failed open, so a caller that
  // tests for kNotFound treats ENOTDIR as a missing file while the text still tells what happened.
  if (errnum == ENOTDIR) return Error(ErrorCode::kNotFound, err.message(), errnum);
  return err;
}

Result<ns_inode> ProcSource::NamespaceInode(ns_pid pid, const NamespaceStat& st) const {
  if (!S_ISREG(st.mode) && !S_ISLNK(st.mode)) {
    return Error(ErrorCode::kInvalid, "stat " + NamespacePath(pid) + ": not a namespace file");
  }
  // An inode of 0 stands for a namespace that could not be examined (ProcessEntry,
  // HostNamespaces), so it must not pass as a real one.
  if (st.inode == 0) return Error(ErrorCode::kInvalid, "stat " + NamespacePath(pid) + ": no inode number");
  return st.inode;
}

// Each part is worded by its state: kDone gives a value or the error built from its errno, and
// kNotGiven gives a kInvalid error. A part in state kNotAsked matches no branch and keeps the "not
// looked at" error that ProcessLook starts with.
ProcessLook ProcSource::LookFrom(ns_pid pid, LookStatus&& st, std::vector<SocketDescriptor> sockets) const {
  auto not_given = [](std::string_view what) {
    return Error(ErrorCode::kInvalid, fmt::format("{} not given for a process of the helper's own network namespace", what));
  };
  ProcessLook out;
  out.pid = pid;
  if (st.ns_state == PartState::kDone) {
    out.ns = st.ns_errnum != 0 ? Result<ns_inode>(SystemError("stat", NamespacePath(pid), st.ns_errnum))
                               : NamespaceInode(pid, st.ns);
  }
  if (st.sockets_state == PartState::kDone) {
    if (st.sockets_errnum != 0) {
      // The flag picks the call to name, since the same errno can come from opening the directory
      // or from reading it.
      out.sockets = SystemError(st.sockets_in_listing ? "readdir" : "open", DescriptorDir(pid), st.sockets_errnum);
    } else {
      out.sockets = SocketListing{std::move(sockets), st.sockets_cut};
    }
  }
  // Moves the descriptor out of st, so ownership passes to the look, and each descriptor can be
  // taken only once.
  auto file = [&](ProcFile which, int errnum, os::UniqueFd& fd) -> Result<os::UniqueFd> {
    if (errnum != 0) return OpenFailure(FilePath(pid, which), errnum);
    return std::move(fd);
  };
  if (st.tables_state == PartState::kDone) {
    out.tcp = file(ProcFile::kNetTcp, st.tcp_errnum, st.tcp);
    out.tcp6 = file(ProcFile::kNetTcp6, st.tcp6_errnum, st.tcp6);
  } else if (st.tables_state == PartState::kNotGiven) {
    out.tcp = not_given("socket tables");
    out.tcp6 = not_given("socket tables");
    // Tells the caller to use the tables of the source's own namespace instead. The errors set
    // above would not show that by themselves.
    out.tables_are_own = true;
  }
  if (st.naming_state == PartState::kDone) {
    out.cgroup = file(ProcFile::kCgroup, st.cgroup_errnum, st.cgroup);
    if (st.environ_errnum != 0) {
      const std::string path = FilePath(pid, ProcFile::kEnviron);
      out.hostname = st.environ_in_read ? SystemError("read", path, st.environ_errnum)
                                        : OpenFailure(path, st.environ_errnum);
    } else {
      out.hostname = std::move(st.hostname);
    }
  } else if (st.naming_state == PartState::kNotGiven) {
    out.cgroup = not_given("control groups");
    out.hostname = not_given("environment");
  }
  return out;
}

Result<std::string> LocalProcSource::ReadOsRelease() const { return sys::GetOsRelease(root_); }

ListingStatus LocalProcSource::ForEachProcess(const std::function<bool(const ProcessEntry&)>& fn) {
  ListingStatus out;
  os::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    out.errnum = errno;
    return out;
  }
  char path[32];
  std::size_t listed = 0;
  bool stopped = false;
  Error err = os::ForEachDirEntry(dir.get(), root_, [&](const char* name, unsigned char type) {
    // The callback returns nothing and so cannot end the walk: after a stop or a cut, the
    // remaining entries are still visited but ignored.
    if (out.cut || stopped) return;
    ns_pid pid = 0;
    // Names such as "self" or "net" are no numbers and drop out here. 0 is refused because it
    // stands for the helper itself (kOwnProcess).
    if (!ParseDecimal(name, &pid) || pid == 0) return;
    struct stat st;
    if (type != DT_DIR) {
      // Some file systems report DT_UNKNOWN, and only then is a stat spent on the type. Links are
      // not followed, so a link with a numeric name does not count as a process.
      if (type != DT_UNKNOWN || ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
      }
    }
    // Tested before counting, so cut means that one more process was really seen: with a bound of
    // 3, three processes leave it false and a fourth sets it.
    if (listed == limits_.max_processes) {
      out.cut = true;
      return;
    }
    ++listed;
    ProcessEntry e{pid, 0};
    // The pid gets at most 20 characters, and the 8 bytes copied next are "/ns/net" with its NUL,
    // so at most 28 of the 32 bytes are used. The path is relative to the open root directory.
    char* end = std::to_chars(path, path + 20, pid).ptr;
    std::memcpy(end, "/ns/net", 8);
    // A failed stat leaves net_ns at 0 and the process still listed: it may have ended, or its
    // link may be closed to this user.
    if (::fstatat(dir.get(), path, &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) e.net_ns = st.st_ino;
    stopped = !fn(e);
  });
  if (err) {
    // An errnum of 0 means success in the status, so an error that carries no errno is passed on
    // as EIO.
    out.errnum = err.errnum() != 0 ? err.errnum() : EIO;
    out.in_listing = true;
    out.cut = false;
  }
  if (stopped) out.cut = false;
  return out;
}

Result<ProcessList> LocalProcSource::ListProcesses() {
  ProcessList out;
  ListingStatus st = ForEachProcess([&](const ProcessEntry& e) {
    out.processes.push_back(e);
    return true;
  });
  // A listing that fails midway returns only the error, and the processes gathered until then are
  // dropped.
  if (st.errnum != 0) return SystemError(st.in_listing ? "readdir" : "open", root_, st.errnum);
  out.cut = st.cut;
  return out;
}

Result<NamespaceStat> LocalProcSource::StatNetNamespace(ns_pid pid) {
  const std::string path = NamespacePath(pid);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  return NamespaceStat{static_cast<ns_inode>(st.st_ino), static_cast<std::uint32_t>(st.st_mode)};
}

const LocalProcSource::HostNamespaces& LocalProcSource::Hosts() {
  // A failed stat leaves its inode at 0, and that too is kept: later calls do not try again.
  if (!hosts_) {
    HostNamespaces h;
    struct stat st;
    if (::stat(NamespacePath(kOwnProcess).c_str(), &st) == 0) h.own = st.st_ino;
    if (::stat(NamespacePath(1).c_str(), &st) == 0) h.first = st.st_ino;
    hosts_ = h;
  }
  return *hosts_;
}

namespace {

// Opens name below the process's directory for reading; the errno on failure.
int OpenBelow(int dir, const char* name, os::UniqueFd* out) {
  out->reset(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return out->valid() ? 0 : errno;
}

}  // namespace

LookStatus LocalProcSource::LookAtProcess(ns_pid pid, std::uint32_t parts,
                                          const std::function<bool(const SocketDescriptor&)>& on_socket) {
  LookStatus st;
  // The host namespaces matter only for deciding about tables and naming, so a look at the other
  // parts does not stat them.
  const HostNamespaces hosts = (parts & (kLookTables | kLookNaming)) != 0 ? Hosts() : HostNamespaces{};
  // The one handle on the process: every part below is read relative to it.
  const std::string dir_path = ProcessDir(pid);
  os::UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Saved at once, because the test hook called next may change errno.
  const int open_errnum = dir.valid() ? 0 : errno;
  if (after_open_) after_open_();
  auto mark_all = [&](PartState state) {
    if (parts & kLookNamespace) st.ns_state = state;
    if (parts & kLookSockets) st.sockets_state = state;
    if (parts & kLookTables) st.tables_state = state;
    if (parts & kLookNaming) st.naming_state = state;
  };
  if (open_errnum != 0) {
    // Each part fails as its own open would have: the process is gone, or
    // hidden.
    mark_all(PartState::kDone);
    if (parts & kLookNamespace) st.ns_errnum = open_errnum;
    if (parts & kLookSockets) st.sockets_errnum = open_errnum;
    if (parts & kLookTables) st.tcp_errnum = st.tcp6_errnum = open_errnum;
    if (parts & kLookNaming) st.cgroup_errnum = st.environ_errnum = open_errnum;
    return st;
  }

  // The namespace: asked for, or needed to decide what may be given.
  int ns_errnum = 0;
  struct stat ns;
  if ((parts & (kLookNamespace | kLookTables | kLookNaming)) != 0) {
    // With flags 0 the link is followed, so st_ino is the namespace's inode, the number that hosts
    // is compared with.
    ns_errnum = ::fstatat(dir.get(), "ns/net", &ns, 0) == 0 ? 0 : errno;
  }
  if (parts & kLookNamespace) {
    st.ns_state = PartState::kDone;
    st.ns_errnum = ns_errnum;
    if (ns_errnum == 0) st.ns = NamespaceStat{static_cast<ns_inode>(ns.st_ino), static_cast<std::uint32_t>(ns.st_mode)};
  }

  if (parts & kLookSockets) {
    st.sockets_state = PartState::kDone;
    os::UniqueFd fds(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.valid()) {
      st.sockets_errnum = errno;
    } else {
      std::size_t listed = 0;
      bool stopped = false;
      // Room for the longest socket link and one byte more: a link that
      // fills it is no socket's, whatever it is.
      char link[kMaxSocketLinkBytes + 1];
      Error err = os::ForEachDirEntry(fds.get(), dir_path, [&](const char* name, unsigned char) {
        std::uint32_t number;
        if (stopped || st.sockets_cut || !ParseDescriptorName(name, &number)) return;
        // Each descriptor counts towards the bound, socket or not, because the bound limits the
        // readlinkat calls and not the sockets found.
        if (listed == limits_.max_links) {
          st.sockets_cut = true;
          return;
        }
        ++listed;
        const ssize_t n = ::readlinkat(fds.get(), name, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) return;  // closed meanwhile, or no socket
        if (std::optional<std::uint64_t> inode = ParseSocketLink(std::string_view(link, static_cast<std::size_t>(n)))) {
          stopped = !on_socket(SocketDescriptor{number, *inode});
        }
      });
      if (err) {
        st.sockets_errnum = err.errnum() != 0 ? err.errnum() : EIO;
        st.sockets_in_listing = true;
      }
      if (stopped) st.sockets_cut = false;
    }
  }

  // What is handed over only for processes elsewhere.
  const bool known = ns_errnum == 0;
  if (parts & kLookTables) {
    // Withheld only when the process is known to share the source's namespace. If either inode is
    // unknown, the tables are opened. With own 100 and process 1 in 200, a process in 100 gets no
    // tables, while one in 200 or 300 does.
    if (known && hosts.own != 0 && ns.st_ino == hosts.own) {
      st.tables_state = PartState::kNotGiven;
    } else {
      st.tables_state = PartState::kDone;
      st.tcp_errnum = OpenBelow(dir.get(), "net/tcp", &st.tcp);
      st.tcp6_errnum = OpenBelow(dir.get(), "net/tcp6", &st.tcp6);
    }
  }
  if (parts & kLookNaming) {
    // In doubt the answer is no, the reverse of the tables: an unknown namespace of the process or
    // of the source withholds naming. With own 100 and process 1 in 200, only a process elsewhere,
    // say in 300, gets past this test.
    if (!known || ns.st_ino == hosts.own || ns.st_ino == hosts.first || hosts.own == 0) {
      st.naming_state = PartState::kNotGiven;
    } else {
      st.naming_state = PartState::kDone;
      // Closed at the end of this block: the environment's descriptor never leaves the look, only
      // the entry read from it. The cgroup descriptor opened below is handed over open.
      os::UniqueFd env;
      st.environ_errnum = OpenBelow(dir.get(), "environ", &env);
      if (st.environ_errnum == 0) {
        Result<EnvironEntry> entry = ReadEnvironEntry(env.get(), FilePath(pid, ProcFile::kEnviron), kHostnameKey,
                                                      kMaxEnvironBytes);
        if (entry.ok()) {
          st.hostname = std::move(*entry);
        } else {
          // Only the errno survives from the error. LookFrom builds the message again, and
          // environ_in_read makes it say "read" and not "open".
          st.environ_errnum = entry.error().errnum() != 0 ? entry.error().errnum() : EIO;
          st.environ_in_read = true;
        }
      }
      st.cgroup_errnum = OpenBelow(dir.get(), "cgroup", &st.cgroup);
    }
  }
  return st;
}

ProcessLook LocalProcSource::Look(ns_pid pid, std::uint32_t parts) {
  std::vector<SocketDescriptor> sockets;
  LookStatus st = LookAtProcess(pid, parts, [&](const SocketDescriptor& s) {
    sockets.push_back(s);
    return true;
  });
  return LookFrom(pid, std::move(st), std::move(sockets));
}

Result<os::UniqueFd> LocalProcSource::OpenProcFile(ns_pid pid, ProcFile which) {
  const std::string path = FilePath(pid, which);
  // Refused without touching the file system, and worded as if the file did not exist.
  if (pid != kOwnProcess || !OwnProcessMayOpen(which)) return OpenFailure(path, ENOENT);
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return OpenFailure(path, errno);
  return fd;
}

}  // namespace quellor::ps
