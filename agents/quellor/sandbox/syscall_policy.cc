/*
 * Turns abstract operations, such as opening for reading, into the system calls that carry them
 * out, and builds ready-made policies from those operations. One constant table is the source of
 * truth: each row ties an operation to a call, its number on this architecture and the check made
 * on one of its arguments. Compile-time assertions walk the table, so a gap in it stops the build.
 * A policy holds only operations and optional descriptor lists; code that needs the calls behind
 * them reads the table through SyscallForms().
 */
#include "agents/quellor/sandbox/syscall_policy.h"

// libseccomp's header only: it gives each call's number on the architecture
// being built for, or a negative stand-in where the architecture lacks it.
#include <seccomp.h>
#include <unistd.h>

#include <utility>

namespace quellor {
namespace {

// The name must be the kernel's bare call name, because it is both turned into a string and pasted
// into a constant by SCMP_SYS. The mmap rows are written out by hand instead, since their number
// comes from kMmapNr.
#define QUELLOR_FORM(op, name, check, arg) \
  SyscallForm { Operation::op, #name, SCMP_SYS(name), ArgCheck::check, arg }

// On 32-bit x86, mmap is the old call that takes its arguments in memory,
// where the filter cannot see the protection; the C library maps with mmap2.
#if defined(__i386__)
constexpr int kMmapNr = -1;
#else
constexpr int kMmapNr = SCMP_SYS(mmap);
#endif

// The last field is the zero-based index of the argument that the check reads: openat(dirfd, path,
// flags) has its flags at 2, while open(path, flags) has them at 1. In kNone rows the 0 is only
// filler. A call may appear under several operations with different checks, as fcntl does under
// kDescriptorFlags and kSetDescriptorFlags, so neither name nor number is a unique key. Rows for
// calls this architecture lacks stay in the table and must be skipped by means of present().
constexpr SyscallForm kForms[] = {
    QUELLOR_FORM(kReadDescriptor, read, kDescriptor, 0),

    QUELLOR_FORM(kWriteDescriptor, write, kDescriptor, 0),
    QUELLOR_FORM(kWriteDescriptor, writev, kDescriptor, 0),

    QUELLOR_FORM(kOpenForReading, openat, kReadOnlyOpen, 2),
    QUELLOR_FORM(kOpenForReading, open, kReadOnlyOpen, 1),

    QUELLOR_FORM(kCloseDescriptor, close, kNone, 0),

    QUELLOR_FORM(kSeek, lseek, kNone, 0),
    QUELLOR_FORM(kSeek, _llseek, kNone, 0),

    QUELLOR_FORM(kListDirectory, getdents64, kNone, 0),
    QUELLOR_FORM(kListDirectory, getdents, kNone, 0),

    QUELLOR_FORM(kReadLink, readlinkat, kNone, 0),
    QUELLOR_FORM(kReadLink, readlink, kNone, 0),

    QUELLOR_FORM(kStat, newfstatat, kNone, 0),
    QUELLOR_FORM(kStat, stat, kNone, 0),
    QUELLOR_FORM(kStat, lstat, kNone, 0),
    QUELLOR_FORM(kStat, statx, kNone, 0),
    QUELLOR_FORM(kStat, fstatat64, kNone, 0),
    QUELLOR_FORM(kStat, stat64, kNone, 0),
    QUELLOR_FORM(kStat, lstat64, kNone, 0),

    QUELLOR_FORM(kStatDescriptor, fstat, kNone, 0),
    QUELLOR_FORM(kStatDescriptor, fstat64, kNone, 0),

    QUELLOR_FORM(kDescriptorFlags, fcntl, kFcntlCommand, 1),
    QUELLOR_FORM(kDescriptorFlags, fcntl64, kFcntlCommand, 1),

    QUELLOR_FORM(kMemory, brk, kNone, 0),
    QUELLOR_FORM(kMemory, munmap, kNone, 0),
    QUELLOR_FORM(kMemory, mremap, kNone, 0),
    QUELLOR_FORM(kMemory, madvise, kNone, 0),

    SyscallForm{Operation::kMapMemory, "mmap", kMmapNr, ArgCheck::kNotExecutable, 2},
    QUELLOR_FORM(kMapMemory, mmap2, kNotExecutable, 2),
    QUELLOR_FORM(kMapMemory, mprotect, kNotExecutable, 2),

    QUELLOR_FORM(kTime, clock_gettime, kNone, 0),
    QUELLOR_FORM(kTime, clock_gettime64, kNone, 0),
    QUELLOR_FORM(kTime, gettimeofday, kNone, 0),
    QUELLOR_FORM(kTime, time, kNone, 0),

    QUELLOR_FORM(kIdentity, getpid, kNone, 0),
    QUELLOR_FORM(kIdentity, gettid, kNone, 0),

    QUELLOR_FORM(kLock, futex, kNone, 0),
    QUELLOR_FORM(kLock, futex_time64, kNone, 0),

    QUELLOR_FORM(kSignals, rt_sigprocmask, kNone, 0),
    QUELLOR_FORM(kSignals, rt_sigreturn, kNone, 0),
    QUELLOR_FORM(kSignals, sigreturn, kNone, 0),
    QUELLOR_FORM(kSignals, restart_syscall, kNone, 0),

    QUELLOR_FORM(kSignalThisProcess, tgkill, kThisProcess, 0),
    QUELLOR_FORM(kSignalThisProcess, tkill, kThisProcess, 0),

    QUELLOR_FORM(kExit, exit, kNone, 0),
    QUELLOR_FORM(kExit, exit_group, kNone, 0),

    QUELLOR_FORM(kPoll, poll, kNone, 0),
    QUELLOR_FORM(kPoll, ppoll, kNone, 0),
    QUELLOR_FORM(kPoll, ppoll_time64, kNone, 0),

    QUELLOR_FORM(kMessages, sendto, kDescriptor, 0),
    QUELLOR_FORM(kMessages, sendmsg, kDescriptor, 0),
    QUELLOR_FORM(kMessages, recvfrom, kDescriptor, 0),
    QUELLOR_FORM(kMessages, recvmsg, kDescriptor, 0),

    QUELLOR_FORM(kReadAt, pread64, kNone, 0),
    QUELLOR_FORM(kReadAt, preadv, kNone, 0),

    SyscallForm{Operation::kMapLibraries, "mmap", kMmapNr, ArgCheck::kLibraryMapping, 2},
    QUELLOR_FORM(kMapLibraries, mmap2, kLibraryMapping, 2),

    QUELLOR_FORM(kSetDescriptorFlags, fcntl, kSetFlags, 1),
    QUELLOR_FORM(kSetDescriptorFlags, fcntl64, kSetFlags, 1),

    QUELLOR_FORM(kCheckAccess, access, kNone, 0),
    QUELLOR_FORM(kCheckAccess, faccessat, kNone, 0),
    QUELLOR_FORM(kCheckAccess, faccessat2, kNone, 0),

    QUELLOR_FORM(kInternetSockets, socket, kInternetDomain, 0),

    QUELLOR_FORM(kLocalPairs, socketpair, kUnixDomain, 0),
    QUELLOR_FORM(kLocalPairs, pipe, kNone, 0),
    QUELLOR_FORM(kLocalPairs, pipe2, kNone, 0),
    QUELLOR_FORM(kLocalPairs, eventfd, kNone, 0),
    QUELLOR_FORM(kLocalPairs, eventfd2, kNone, 0),

    QUELLOR_FORM(kConnect, connect, kNone, 0),

    QUELLOR_FORM(kSocketOptions, setsockopt, kNone, 0),
    QUELLOR_FORM(kSocketOptions, getsockopt, kNone, 0),
    QUELLOR_FORM(kSocketOptions, getsockname, kNone, 0),
    QUELLOR_FORM(kSocketOptions, getpeername, kNone, 0),
    QUELLOR_FORM(kSocketOptions, shutdown, kNone, 0),
    QUELLOR_FORM(kSocketOptions, ioctl, kIoctlCommand, 1),

    QUELLOR_FORM(kMessageBatches, sendmmsg, kNone, 0),
    QUELLOR_FORM(kMessageBatches, recvmmsg, kNone, 0),
    QUELLOR_FORM(kMessageBatches, recvmmsg_time64, kNone, 0),

    QUELLOR_FORM(kWait, poll, kNone, 0),
    QUELLOR_FORM(kWait, ppoll, kNone, 0),
    QUELLOR_FORM(kWait, ppoll_time64, kNone, 0),
    QUELLOR_FORM(kWait, select, kNone, 0),
    QUELLOR_FORM(kWait, _newselect, kNone, 0),
    QUELLOR_FORM(kWait, pselect6, kNone, 0),
    QUELLOR_FORM(kWait, pselect6_time64, kNone, 0),

    QUELLOR_FORM(kSleep, nanosleep, kNone, 0),
    QUELLOR_FORM(kSleep, clock_nanosleep, kNone, 0),
    QUELLOR_FORM(kSleep, clock_nanosleep_time64, kNone, 0),

    QUELLOR_FORM(kSignalHandlers, rt_sigaction, kNone, 0),
    QUELLOR_FORM(kSignalHandlers, sigaltstack, kNone, 0),

    QUELLOR_FORM(kThreads, clone, kThread, 0),
    QUELLOR_FORM(kThreads, set_robust_list, kNone, 0),
    QUELLOR_FORM(kThreads, rseq, kNone, 0),
    QUELLOR_FORM(kThreads, sched_yield, kNone, 0),

    QUELLOR_FORM(kRandom, getrandom, kNone, 0),

    QUELLOR_FORM(kSystemFacts, uname, kNone, 0),
    QUELLOR_FORM(kSystemFacts, sysinfo, kNone, 0),
    QUELLOR_FORM(kSystemFacts, sched_getaffinity, kNone, 0),

    QUELLOR_FORM(kUserIds, getuid, kNone, 0),
    QUELLOR_FORM(kUserIds, geteuid, kNone, 0),
    QUELLOR_FORM(kUserIds, getgid, kNone, 0),
    QUELLOR_FORM(kUserIds, getegid, kNone, 0),
    QUELLOR_FORM(kUserIds, getresuid, kNone, 0),
    QUELLOR_FORM(kUserIds, getresgid, kNone, 0),
    QUELLOR_FORM(kUserIds, getuid32, kNone, 0),
    QUELLOR_FORM(kUserIds, geteuid32, kNone, 0),
    QUELLOR_FORM(kUserIds, getgid32, kNone, 0),
    QUELLOR_FORM(kUserIds, getegid32, kNone, 0),
    QUELLOR_FORM(kUserIds, getresuid32, kNone, 0),
    QUELLOR_FORM(kUserIds, getresgid32, kNone, 0),
};

#undef QUELLOR_FORM

// Calls with a substitute, which the third field describes. clone3 and close_range have no row in
// kForms, so no operation grants them; clone3 takes its flags in a struct in memory, out of a
// seccomp filter's sight, whereas clone passes them as argument 0. faccessat2 and getrandom do
// have rows, so they matter here for policies without kCheckAccess or kRandom.
constexpr FallbackCall kFallbacks[] = {
    {"clone3", SCMP_SYS(clone3), "clone"},
    {"close_range", SCMP_SYS(close_range), "close, for each descriptor listed in /proc/self/fd"},
    {"faccessat2", SCMP_SYS(faccessat2), "faccessat"},
    {"getrandom", SCMP_SYS(getrandom), "reading /dev/urandom"},
};

// One present call is enough. On 64-bit ARM, for example, open does not exist but openat does, so
// kOpenForReading still passes.
constexpr bool HasACall(Operation op) {
  for (const SyscallForm& form : kForms) {
    if (form.op == op && form.present()) return true;
  }
  return false;
}

// Casts each index below kOperationCount to an Operation, which relies on the enumerators running
// from 0 without gaps. An operation added without a row in kForms makes this false and fails the
// assertion below.
constexpr bool AllHaveACall() {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    if (!HasACall(static_cast<Operation>(i))) return false;
  }
  return true;
}

// True only if op has at least one row and all its rows check a descriptor; the any flag keeps an
// operation without rows from passing by default. Rows count even when their call is absent here,
// so the answer does not vary by architecture.
constexpr bool AllTakeDescriptor(Operation op) {
  bool any = false;
  for (const SyscallForm& form : kForms) {
    if (form.op != op) continue;
    if (form.check != ArgCheck::kDescriptor) return false;
    any = true;
  }
  return any;
}

// A C library on this architecture would find some operation refused
// outright: add the calls it makes there.
static_assert(AllHaveACall(), "an operation has no system call on this architecture");
// ServingPolicy and ReaderPolicy give these operations descriptor lists, which mean something only
// if every call behind them is checked against the list. Adding sendmmsg with kNone to kMessages,
// for instance, would stop the build; it belongs to kMessageBatches, which carries no such
// promise.
static_assert(AllTakeDescriptor(Operation::kWriteDescriptor) && AllTakeDescriptor(Operation::kMessages),
              "writes and messages are limited to the policy's descriptors");

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new operation that lacks a name. The final "?" is reached only by a value that matches no case.
// The views refer to string literals and stay valid for the life of the program.
std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kReadDescriptor:
      return "read a descriptor";
    case Operation::kWriteDescriptor:
      return "write a descriptor";
    case Operation::kOpenForReading:
      return "open for reading";
    case Operation::kCloseDescriptor:
      return "close a descriptor";
    case Operation::kSeek:
      return "seek";
    case Operation::kListDirectory:
      return "list a directory";
    case Operation::kReadLink:
      return "read a link";
    case Operation::kStat:
      return "stat by path";
    case Operation::kStatDescriptor:
      return "stat a descriptor";
    case Operation::kDescriptorFlags:
      return "descriptor flags";
    case Operation::kMemory:
      return "memory";
    case Operation::kMapMemory:
      return "map memory";
    case Operation::kTime:
      return "time";
    case Operation::kIdentity:
      return "own process and thread id";
    case Operation::kLock:
      return "locks";
    case Operation::kSignals:
      return "signal masks and returns";
    case Operation::kSignalThisProcess:
      return "signal this process";
    case Operation::kExit:
      return "exit";
    case Operation::kPoll:
      return "poll";
    case Operation::kMessages:
      return "messages";
    case Operation::kReadAt:
      return "read at an offset";
    case Operation::kMapLibraries:
      return "map libraries";
    case Operation::kSetDescriptorFlags:
      return "set descriptor flags";
    case Operation::kCheckAccess:
      return "check access";
    case Operation::kInternetSockets:
      return "internet sockets";
    case Operation::kLocalPairs:
      return "local pairs";
    case Operation::kConnect:
      return "connect";
    case Operation::kSocketOptions:
      return "socket options";
    case Operation::kMessageBatches:
      return "message batches";
    case Operation::kWait:
      return "wait for descriptors";
    case Operation::kSleep:
      return "sleep";
    case Operation::kSignalHandlers:
      return "signal handlers";
    case Operation::kThreads:
      return "threads";
    case Operation::kRandom:
      return "random bytes";
    case Operation::kSystemFacts:
      return "system facts";
    case Operation::kUserIds:
      return "user and group ids";
  }
  return "?";
}

// The span covers a static array, so it can be kept indefinitely. It includes rows whose call is
// absent on this architecture.
std::span<const SyscallForm> SyscallForms() { return kForms; }

std::span<const FallbackCall> FallbackCalls() { return kFallbacks; }

// A descriptor list passed to AllowOn has an argument to be compared with only when this is true;
// kReadAt, whose rows use kNone, gives false.
bool OperationTakesDescriptor(Operation op) { return AllTakeDescriptor(op); }

// Replaces the whole entry, so a descriptor list set earlier by AllowOn is dropped and the
// operation becomes unlimited.
SyscallPolicy& SyscallPolicy::Allow(Operation op) {
  ops_[Index(op)] = Entry{.allowed = true, .limited = false, .fds = {}};
  return *this;
}

// Replaces any earlier list instead of adding to it: AllowOn(op, {1}) followed by AllowOn(op, {2})
// leaves only 2. An empty list still marks the operation as limited, which is not the same as
// Allow.
SyscallPolicy& SyscallPolicy::AllowOn(Operation op, std::vector<int> fds) {
  ops_[Index(op)] = Entry{.allowed = true, .limited = true, .fds = std::move(fds)};
  return *this;
}

// Null means that no list applies, not that the operation is refused; an operation granted by
// Allow also gives null. A pointer to an empty vector means limited to no descriptors. The pointer
// leads into this policy, so it must not outlive it, and a later Allow or AllowOn for the same
// operation changes what it shows.
const std::vector<int>* SyscallPolicy::Descriptors(Operation op) const {
  const Entry& e = ops_[Index(op)];
  return e.limited ? &e.fds : nullptr;
}

// Grants nothing that opens a file or creates a socket, so the process must hold the descriptors
// it needs before the filter is loaded. Reads are not tied to particular descriptors; writes and
// messages are.
SyscallPolicy ServingPolicy(std::vector<int> message_fds) {
  SyscallPolicy policy;
  for (Operation op : {Operation::kReadDescriptor, Operation::kCloseDescriptor, Operation::kSeek,
                       Operation::kStatDescriptor, Operation::kDescriptorFlags, Operation::kMemory, Operation::kMapMemory, Operation::kTime,
                       Operation::kIdentity, Operation::kLock, Operation::kSignals, Operation::kSignalThisProcess,
                       Operation::kExit}) {
    policy.Allow(op);
  }
  // write and writev reach only standard output and standard error; data for the descriptors in
  // message_fds has to go through the kMessages calls, such as sendmsg.
  policy.AllowOn(Operation::kWriteDescriptor, {STDOUT_FILENO, STDERR_FILENO});
  policy.AllowOn(Operation::kMessages, std::move(message_fds));
  return policy;
}

// Lets a process open and examine files by path and hand its results over through sock.
// kWriteDescriptor is left out, so write is not granted even for standard error.
SyscallPolicy ReaderPolicy(int sock) {
  SyscallPolicy policy;
  for (Operation op : {Operation::kOpenForReading, Operation::kReadDescriptor, Operation::kCloseDescriptor,
                       Operation::kListDirectory,
                       Operation::kReadLink, Operation::kStat, Operation::kStatDescriptor, Operation::kMemory,
                       Operation::kMapMemory, Operation::kIdentity, Operation::kSignals, Operation::kExit,
                       Operation::kPoll}) {
    policy.Allow(op);
  }
  policy.AllowOn(Operation::kMessages, {sock});
  return policy;
}

// The broadest of the policies here: it uses no descriptor lists, so writes and messages may go to
// any descriptor. Files can still be opened only through the kReadOnlyOpen rows. kPoll need not be
// listed, because kWait has the same poll calls among its rows.
SyscallPolicy StoreChildPolicy(bool loads_libraries) {
  SyscallPolicy policy;
  for (Operation op :
       {Operation::kReadDescriptor, Operation::kWriteDescriptor, Operation::kOpenForReading,
        Operation::kCloseDescriptor, Operation::kSeek, Operation::kListDirectory, Operation::kReadLink,
        Operation::kStat, Operation::kDescriptorFlags, Operation::kSetDescriptorFlags, Operation::kMemory,
        Operation::kMapMemory, Operation::kReadAt, Operation::kCheckAccess, Operation::kTime, Operation::kIdentity,
        Operation::kUserIds, Operation::kSystemFacts, Operation::kLock, Operation::kSignals,
        Operation::kSignalHandlers, Operation::kSignalThisProcess, Operation::kExit, Operation::kMessages,
        Operation::kMessageBatches, Operation::kInternetSockets, Operation::kLocalPairs, Operation::kConnect,
        Operation::kSocketOptions, Operation::kWait, Operation::kSleep, Operation::kThreads, Operation::kRandom}) {
    policy.Allow(op);
  }
  // Adds the mmap and mmap2 rows with the kLibraryMapping check. mprotect has no row under this
  // operation, so it stays under kNotExecutable even when libraries may be loaded.
  if (loads_libraries) policy.Allow(Operation::kMapLibraries);
  return policy;
}

}  // namespace quellor
