// The confinement of the serving phase: what the helper may still do once its
// start-up is over and the first request is about to be read.
//
// EnterServingSandbox() is called once, by the entry, after the self-checks:
//
//  - least privilege: the permitted and effective capability sets hold only
//    cap_dac_read_search and cap_sys_ptrace, the inheritable and ambient sets
//    are empty, no_new_privs is set (nothing the process could execute would
//    gain privileges), the process is not dumpable and may write no core
//    file (RLIMIT_CORE 0, soft and hard);
//  - a system-call filter (seccomp, built with libseccomp, which is loaded
//    for that moment only and unloaded again) that allows what answering
//    requests needs and nothing else. Every other call fails with EPERM
//    instead of killing the process, so a path nobody foresaw turns into an
//    empty answer or a logged failure, not a dead helper.
//
// What the filter allows, and why:
//  - read on any descriptor (standard input, files under /proc);
//    write and writev on standard output and standard error only;
//  - openat for reading only: no O_WRONLY, O_RDWR, O_CREAT, O_TRUNC or
//    O_TMPFILE (so /proc/PID/mem and the like cannot be opened for writing);
//    close, lseek, getdents64, readlinkat, newfstatat (stat and fstat), and
//    fcntl with F_GETFD, F_SETFD, F_GETFL and F_DUPFD_CLOEXEC (directory
//    listings duplicate their descriptor);
//  - memory: brk, munmap, mremap, madvise, and mmap and mprotect without
//    PROT_EXEC (the allocator's arenas and large blocks; no new code);
//  - time (clock_gettime, gettimeofday, time: normally answered without a
//    system call), getpid (every log line carries it), futex (the log's
//    lock), rt_sigreturn, restart_syscall, exit_group, exit (a thread left
//    over from start-up may still end), gettid, rt_sigprocmask, and tgkill
//    aimed at this process (abort() ends the process through the last three);
//  - sendto, sendmsg, recvfrom and recvmsg on the socket-diagnostics socket
//    that discovery opened at start-up (the policy names it), and on no
//    other descriptor.
// Everything else fails, among others execve, fork and clone (no programs, no
// threads), socket, connect and bind (no new connections), ptrace and
// process_vm_readv/writev (cap_sys_ptrace stays a right to look, not to
// touch), open_by_handle_at, prctl, setrlimit and capset. Refused calls go to
// the kernel's audit log.
//
// What serving could otherwise load lazily is prepared before the filter:
// the time zone of the log's stamps is read once here. The host-name
// resolver is never reached from /proc data (address texts are numeric by
// construction), glibc loads no locale or character-set module in the C
// locale the helper keeps, and the unwinder's libgcc_s is linked at start.
//
// No Landlock domain: a process inside one may not inspect processes outside
// it (the kernel treats reading another process's descriptor links,
// environment and namespace links like ptrace access), which is what serving
// is for. So files are confined by the filter's read-only opens, not by path.
//
// Sanitizer builds leave the filter off (the sanitizers' own reports and leak
// checks need calls it refuses); the rest applies everywhere.
#ifndef QUELLOR_AGENTS_QUELLOR_SANDBOX_H_
#define QUELLOR_AGENTS_QUELLOR_SANDBOX_H_

#include <vector>

#include "core/error.h"

namespace quellor {

// Whether EnterServingSandbox installs the system-call filter in this build.
bool SyscallFilterInBuild();

// The least-privilege step alone: capabilities trimmed to
// kServingCapabilities, no_new_privs, not dumpable, RLIMIT_CORE 0.
Error RestrictPrivileges();

// What the filter allows beyond the fixed list.
struct SyscallPolicy {
  // Descriptors on which sendto, sendmsg, recvfrom and recvmsg are allowed:
  // the socket-diagnostics socket discovery opened at start-up.
  std::vector<int> message_fds;
};

// Installs the system-call filter for every thread of the process; it cannot
// be lifted. Needs no_new_privs (RestrictPrivileges sets it).
Error InstallSyscallFilter(const SyscallPolicy& policy);

// The whole confinement, in order: the preparations (with the caller's
// rights: the entry calls it while the effective set is still empty),
// RestrictPrivileges, then (where the build has it) the filter with policy.
// A kernel without seccomp gets one DEBUG line and no filter.
Error EnterServingSandbox(const SyscallPolicy& policy);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_SANDBOX_H_
