// sandbox_syscalls: what the serving filter adds to the system calls that
// serving makes. Times the calls of a bindings request (stat of a namespace
// link, a descriptor link read, a /proc file opened, read and closed, a
// directory listed), a pipe round of write and read and three cheap calls made
// raw (where the filter's run is most of the cost), without and with the
// filter the helper installs, each round in two fresh children (one of each),
// and prints the median CPU time per operation and the difference.
//
//   sandbox_syscalls [--rounds R] [--iterations N]
//
// Runs as any user; the filter needs no privilege once no_new_privs is set,
// which installing it sets.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "agents/quellor/sandbox.h"
#include "core/os/os.h"

namespace {

double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Op {
  const char* name;
  std::function<void()> fn;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, iterations = 20000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc) {
      iterations = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: sandbox_syscalls [--rounds R] [--iterations N]\n");
      return 2;
    }
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) return 1;  // write is allowed on 1 and 2
  char byte = 0;
  std::string link;
  std::vector<std::string> names;
  const std::vector<Op> ops = {
      {"stat /proc/self/ns/net",
       [] {
         struct stat st {};
         ::stat("/proc/self/ns/net", &st);
       }},
      {"readlink /proc/self/fd/0", [&] { quellor::os::Readlink("/proc/self/fd/0", &link); }},
      {"open, read, close /proc/self/stat",
       [] {
         char buf[512];
         int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
         [[maybe_unused]] ssize_t read_n = ::read(fd, buf, sizeof buf);
         ::close(fd);
       }},
      {"list /proc/self/fd", [&] { quellor::os::ListDir("/proc/self/fd", &names); }},
      // Cheap calls, made raw, where the filter's own run is most of the cost.
      {"getpid (raw)", [] { ::syscall(SYS_getpid); }},
      {"close of no descriptor (raw)", [] { ::syscall(SYS_close, -1); }},
      {"fstat of no descriptor (raw)",
       [] {
         struct stat st {};
         ::syscall(SYS_fstat, -1, &st);
       }},
      {"write and read a pipe",
       [&] {
         [[maybe_unused]] ssize_t write_n = ::write(STDOUT_FILENO, &byte, 1);
         [[maybe_unused]] ssize_t read_n = ::read(pipe_fds[0], &byte, 1);
       }},
  };

  auto run = [&](const Op& op) {
    double start = CpuNs();
    for (int i = 0; i < iterations; ++i) op.fn();
    return (CpuNs() - start) / iterations;
  };
  // One round of every operation in a child, with or without the filter; its
  // figures come back on a pipe that stands in for its standard error.
  auto child_round = [&](bool filtered, std::vector<double>* out) {
    int result[2];
    if (::pipe(result) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(result[1], STDERR_FILENO);
      if (filtered &&
          (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || quellor::InstallSyscallFilter(quellor::ServingPolicy({})))) {
        ::_exit(1);
      }
      std::vector<double> ns;
      for (const Op& op : ops) ns.push_back(run(op));
      [[maybe_unused]] ssize_t write_n = ::write(STDERR_FILENO, ns.data(), ns.size() * sizeof(double));
      ::_exit(0);
    }
    ::close(result[1]);
    out->assign(ops.size(), 0);
    ssize_t n = ::read(result[0], out->data(), out->size() * sizeof(double));
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n == static_cast<ssize_t>(out->size() * sizeof(double));
  };

  std::vector<std::vector<double>> plain(ops.size()), filtered(ops.size());
  for (int r = 0; r < rounds; ++r) {
    for (bool with_filter : {r % 2 == 0, r % 2 != 0}) {  // alternating which goes first
      std::vector<double> round;
      if (!child_round(with_filter, &round)) {
        std::fprintf(stderr, "a child failed\n");
        return 1;
      }
      for (std::size_t i = 0; i < ops.size(); ++i) (with_filter ? filtered : plain)[i].push_back(round[i]);
    }
  }
  std::fprintf(stderr, "%-36s %12s %12s %10s\n", "operation (median CPU ns)", "unfiltered", "filtered", "added");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    double a = Median(plain[i]), b = Median(filtered[i]);
    std::fprintf(stderr, "%-36s %12.0f %12.0f %+9.0f\n", ops[i].name, a, b, b - a);
  }
  return 0;
}
