// What a confined process of the helper may ask of the kernel, written by
// operation: read a descriptor, open a file for reading, list a directory,
// stat, map memory, tell the time, ... Each operation comes with every system
// call a C library may make for it, and a policy picks operations (and, for
// some, the descriptors they may act on); the system-call filter
// (filter.h) allows exactly the calls of the picked operations.
//
// C libraries differ in the calls they make for one operation: glibc 2.33 to
// 2.40 stats through newfstatat, 2.41 calls fstat again, releases before 2.33
// use stat, lstat, fstat and readlink; arm64 has no open, stat, lstat or
// readlink call at all; 32-bit architectures add the 64-bit-offset and time64
// forms (_llseek, fstatat64, mmap2, fcntl64, clock_gettime64, futex_time64).
// The table names all of them. A name the architecture being built for lacks
// has no number (present() is false) and stays out of the filter; that is
// fine only while its operation keeps another call there, which a
// static_assert holds every build to.
//
// Each call carries the same argument check as the others of its operation:
// every open form refuses flags that write, create or truncate; every
// mapping form refuses executable memory (but a library's file, where the
// policy lets libraries be mapped); writes and messages go only to the
// policy's descriptors where it names some. Calls whose arguments the filter cannot see are left
// out altogether, never allowed unchecked:
//  - creat (always creates) and openat2 (its flags sit in a structure in
//    memory, which a system-call filter cannot read);
//  - clone3 (its flags too): threads are made through clone, whose flags
//    the filter sees, once clone3 has failed with ENOSYS (FallbackCalls);
//  - on 32-bit x86, mmap (the old call that takes its arguments in memory;
//    the C library maps with mmap2 there) and socketcall (the multiplexed
//    socket calls, whose descriptor sits in memory).
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_SYSCALL_POLICY_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_SYSCALL_POLICY_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quellor {

enum class Operation : std::uint8_t {
  kReadDescriptor,     // read: standard input, files under /proc
  kWriteDescriptor,    // write, writev: answers and log lines
  kOpenForReading,     // openat, open: read-only (no write, create, truncate or temporary file)
  kCloseDescriptor,    // close
  kSeek,               // lseek, _llseek: directory listings and socket tables rewind
  kListDirectory,      // getdents64, getdents
  kReadLink,           // readlinkat, readlink
  kStat,               // by path: newfstatat, stat, lstat, statx and the 32-bit *64 forms
  kStatDescriptor,     // of an open descriptor: fstat, fstat64 (never a path lookup)
  kDescriptorFlags,    // fcntl, fcntl64: F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC only
  kMemory,             // brk, munmap, mremap, madvise
  kMapMemory,          // mmap, mmap2, mprotect: never executable
  kTime,               // clock_gettime, clock_gettime64, gettimeofday, time
  kIdentity,           // getpid, gettid: every log line carries the pid
  kLock,               // futex, futex_time64: the log's lock
  kSignals,            // rt_sigprocmask, rt_sigreturn, sigreturn, restart_syscall
  kSignalThisProcess,  // tgkill, tkill aimed at this process: abort() ends it so
  kExit,               // exit, exit_group
  kPoll,               // poll, ppoll: whether a pair's other end has shut it
  kMessages,           // sendto, sendmsg, recvfrom, recvmsg: the socket-diagnostics exchange
  // What the parameter-store process needs besides (StoreChildPolicy):
  kReadAt,             // pread64, preadv: the dynamic loader reads a library's headers
  kMapLibraries,       // mmap, mmap2: executable, of a file only and never writable too
  kSetDescriptorFlags, // fcntl, fcntl64 F_SETFL: sockets made non-blocking
  kCheckAccess,        // access, faccessat, faccessat2
  kInternetSockets,    // socket: AF_INET and AF_INET6 only (HTTP, DNS over UDP and TCP)
  kLocalPairs,         // socketpair (AF_UNIX), pipe, pipe2, eventfd, eventfd2: wake-ups inside the client
  kConnect,            // connect
  kSocketOptions,      // setsockopt, getsockopt, getsockname, getpeername, shutdown, ioctl FIONREAD and FIONBIO
  kMessageBatches,     // sendmmsg, recvmmsg: the C library's resolver asks for both address families at once
  kWait,               // poll, ppoll, select, pselect6 and their time64 forms
  kSleep,              // nanosleep, clock_nanosleep: the pause before a retry
  kSignalHandlers,     // rt_sigaction, sigaltstack: the client ignores SIGPIPE while it sends, a thread
                       // may give its handlers a stack of their own
  kThreads,            // clone of a thread (CLONE_THREAD), set_robust_list, rseq, sched_yield
  kRandom,             // getrandom: TLS keys, query ids, retry jitter
  kSystemFacts,        // uname, sysinfo, sched_getaffinity
  kUserIds,            // getuid, geteuid, getgid, getegid, getresuid, getresgid and their 32-bit *32 forms
};
inline constexpr std::size_t kOperationCount = static_cast<std::size_t>(Operation::kUserIds) + 1;

// The operation in words ("open for reading").
std::string_view OperationName(Operation op);

// What the filter checks of one argument of a call.
enum class ArgCheck : std::uint8_t {
  kNone,           // nothing
  kDescriptor,     // a descriptor: one of the policy's, where it names some
  kReadOnlyOpen,   // open flags: none of O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_TMPFILE
  kNotExecutable,  // memory protection: no PROT_EXEC
  kFcntlCommand,   // a fcntl command: F_GETFD, F_SETFD, F_GETFL or F_DUPFD_CLOEXEC
  kThisProcess,    // a process or thread id: this process's (single-threaded: its only thread's)
  kInternetDomain, // a socket's domain: AF_INET or AF_INET6
  kUnixDomain,     // a socket pair's domain: AF_UNIX
  kSetFlags,       // a fcntl command: F_SETFL
  kThread,         // clone flags: a thread of this process (CLONE_THREAD)
  kLibraryMapping, // memory protection and mapping flags (arg, arg + 1): no PROT_WRITE, no MAP_ANONYMOUS
  kIoctlCommand,   // an ioctl request: FIONREAD or FIONBIO
};

// One system call of an operation.
struct SyscallForm {
  Operation op;
  std::string_view name;  // the kernel's name
  int nr;                 // its number on this architecture; negative where it has none
  ArgCheck check;
  unsigned arg;  // which argument check looks at (0-based)

  constexpr bool present() const { return nr >= 0; }
};

// Every call of every operation, present on this architecture or not.
std::span<const SyscallForm> SyscallForms();

// Whether the calls of op all name a descriptor (ArgCheck::kDescriptor), so
// that a policy may limit op to some descriptors.
bool OperationTakesDescriptor(Operation op);

// A newer call that C libraries make first and replace with older ones where
// the kernel answers ENOSYS, and only then: glibc's pthread_create and
// posix_spawn try clone3 before clone, closefrom (and
// os::CloseDescriptorsFrom) close_range before listing /proc/self/fd,
// faccessat with flags faccessat2 before faccessat, arc4random (and
// OpenSSL) getrandom before reading /dev/urandom. A filter that does not
// allow one answers ENOSYS, as a kernel without it would: the older calls
// are then made and meet the filter's own rules. EPERM would end the
// operation where an older kernel lets it go on.
struct FallbackCall {
  std::string_view name;      // the kernel's name
  int nr;                     // its number on this architecture; negative where it has none
  std::string_view fallback;  // what is made instead

  constexpr bool present() const { return nr >= 0; }
};

// Every such call, present on this architecture or not.
std::span<const FallbackCall> FallbackCalls();

// The operations a confined process may do, and for operations that take a
// descriptor, on which ones.
class SyscallPolicy {
 public:
  // Allows op, on any descriptor where its calls name one.
  SyscallPolicy& Allow(Operation op);
  // Allows op only on fds (none: op stays refused). Valid only where
  // OperationTakesDescriptor(op); the filter refuses a policy that limits
  // another operation.
  SyscallPolicy& AllowOn(Operation op, std::vector<int> fds);

  bool Allows(Operation op) const { return ops_[Index(op)].allowed; }
  // The descriptors op is limited to; nullptr when it is not limited.
  const std::vector<int>* Descriptors(Operation op) const;

 private:
  struct Entry {
    bool allowed = false;
    bool limited = false;
    std::vector<int> fds;
  };
  static std::size_t Index(Operation op) { return static_cast<std::size_t>(op); }
  std::array<Entry, kOperationCount> ops_;
};

// What the serving process needs once the process reader runs
// (reader/reader.h):
// reading standard input and the descriptors the reader passes, the status
// of descriptors it holds (fstat only: newfstatat and statx take a path,
// which the filter cannot see, and would let it look up any file by name;
// os::Fstat makes the call), memory that is never executable, time, the
// log's lock and pid,
// signals that end this process, exit; writes to standard output and
// standard error only; and messages on message_fds only (the
// socket-diagnostics exchange and the reader's pair). No open of any kind,
// no directory listing, no link reading: whatever it reads, the reader
// opened.
SyscallPolicy ServingPolicy(std::vector<int> message_fds);

// What the process reader needs: open for reading, read (the first
// HOSTNAME entry of an environment), list directories, read links, stat,
// close; memory that is never executable; its pid, signal masks, exit;
// messages on sock only, and poll, to tell the pair's end from a
// zero-length datagram. It writes no descriptor, and signals nothing, not
// even itself: its filter is compiled before it is forked, when its pid is
// not known yet. (An abort still ends it: when its signal cannot be raised,
// the C library's abort ends the process by a fault or _exit.)
SyscallPolicy ReaderPolicy(int sock);

// What the store child needs (store/store.h) to read the store
// through its client (libcurl, OpenSSL, a resolver): open for reading (the
// AWS config and credentials files, the CA bundle, resolv.conf, hosts,
// nsswitch.conf, the TLS library's configuration, /dev/urandom), list
// directories, read links, stat and check access; read and write
// descriptors; internet sockets (TCP and UDP, IPv4 and IPv6), connect,
// socket options and messages; socket pairs, pipes and event counters
// between its own parts; wait, sleep, time, random bytes, threads (the C
// library's resolver runs in one), signal handlers and masks, memory that is
// never executable, and its own ids. Writes go to any descriptor, which by
// construction is one of its pair, its sockets, pipes and event counters, or
// the null device on 0, 1 and 2: a file it opens is never writable. No
// exec, no processes, no ptrace, no new or writable files, no AF_UNIX or
// netlink socket of its own, no bind, listen or accept, no prctl, setrlimit
// or capset.
//
// loads_libraries: the process was started through the dynamic loader,
// which maps shared objects executable (the client's libraries, a module of
// the C library's name service): then a file may be mapped executable, never
// writable at once, and anonymous memory never. A static process maps
// nothing executable.
SyscallPolicy StoreChildPolicy(bool loads_libraries);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_SYSCALL_POLICY_H_
