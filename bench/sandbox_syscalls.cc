// sandbox_syscalls: what the system-call filters cost, in both program shapes
// (filter.h, FilterShape): the load of each process's filter, and what the
// serving filter adds to the system calls that serving makes.
//
// Both shapes of the serving and the reader filter are compiled here once,
// before any fork, as the helper compiles them. Each round then runs, in
// rotating order, one fresh child per variant: without a filter, and with
// the serving filter in each shape, which time the calls of a bindings
// request (stat of a namespace link, a descriptor link read, a /proc file
// opened, read and closed, a directory listed), a pipe round of write and
// read and three cheap calls made raw (where the filter's run is most of the
// cost); and with the reader's filter in each shape, which only load it.
// Every filtered child times its load (the seccomp() call, wall time) right
// after the fork, as the helper's processes do. It prints the medians over
// the rounds, with the spread of the loads.
//
//   sandbox_syscalls [--rounds R] [--iterations N]
//
// Runs as any user; the filter needs no privilege once no_new_privs is set,
// which each child sets.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include <memory>
#include <string>
#include <vector>

#include "agents/quellor/sandbox/filter.h"
#include "core/os/os.h"

namespace {

double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double WallNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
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

// One child of a round: a filter (none: unfiltered) and whether it times the
// operations after its load.
struct Variant {
  std::string name;
  const quellor::CompiledFilter* filter;
  bool runs_ops;
  std::vector<double> load_ns;
  std::vector<std::vector<double>> op_ns;
};

// The result channel: a socket, on which both filters allow messages.
constexpr int kResultFd = 9;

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

  // Compiled before any fork, as the helper does.
  std::vector<quellor::CompiledFilter> filters;
  for (quellor::FilterShape shape : {quellor::FilterShape::kLinear, quellor::FilterShape::kTree}) {
    quellor::Result<std::unique_ptr<quellor::FilterCompiler>> compiler = quellor::FilterCompiler::Open(shape);
    if (!compiler.ok()) {
      std::fprintf(stderr, "%s\n", compiler.error().message().c_str());
      return 1;
    }
    for (const quellor::SyscallPolicy& policy : {quellor::ServingPolicy({kResultFd}), quellor::ReaderPolicy(kResultFd)}) {
      quellor::Result<quellor::CompiledFilter> filter = (*compiler)->Compile(policy);
      if (!filter.ok()) {
        std::fprintf(stderr, "%s\n", filter.error().message().c_str());
        return 1;
      }
      filters.push_back(std::move(*filter));
    }
  }
  // filters: serving linear, reader linear, serving tree, reader tree.
  auto label = [](const char* who, const quellor::CompiledFilter& f) {
    return std::string(who) + ", " + std::string(quellor::FilterShapeName(f.shape)) + " (" +
           std::to_string(f.program.size()) + " instructions)";
  };
  std::vector<Variant> variants = {
      {"unfiltered", nullptr, true, {}, {}},
      {label("serving", filters[0]), &filters[0], true, {}, {}},
      {label("serving", filters[2]), &filters[2], true, {}, {}},
      {label("reader", filters[1]), &filters[1], false, {}, {}},
      {label("reader", filters[3]), &filters[3], false, {}, {}},
  };

  auto run = [&](const Op& op) {
    double start = CpuNs();
    for (int i = 0; i < iterations; ++i) op.fn();
    return (CpuNs() - start) / iterations;
  };
  // One child: its load time, then its operations' figures, back on a
  // socket at kResultFd.
  auto child_round = [&](Variant& v) {
    int result[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, result) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(result[1], kResultFd) < 0) ::_exit(1);
      std::vector<double> ns(1 + ops.size(), 0);
      if (v.filter != nullptr) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(1);
        const double start = WallNs();
        if (quellor::LoadSyscallFilter(*v.filter, quellor::FilterThreads::kAll)) ::_exit(1);
        ns[0] = WallNs() - start;
      }
      if (v.runs_ops) {
        for (std::size_t i = 0; i < ops.size(); ++i) ns[1 + i] = run(ops[i]);
      }
      [[maybe_unused]] ssize_t sent = ::send(kResultFd, ns.data(), ns.size() * sizeof(double), 0);
      ::_exit(0);
    }
    ::close(result[1]);
    std::vector<double> ns(1 + ops.size(), 0);
    ssize_t n = ::recv(result[0], ns.data(), ns.size() * sizeof(double), 0);
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(ns.size() * sizeof(double))) return false;
    v.load_ns.push_back(ns[0]);
    if (v.runs_ops) v.op_ns.emplace_back(ns.begin() + 1, ns.end());
    return true;
  };

  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (!child_round(variants[(r + i) % variants.size()])) {
        std::fprintf(stderr, "a child failed\n");
        return 1;
      }
    }
  }
  std::fprintf(stderr, "%d rounds; filter load (wall time, us): median (min - max)\n", rounds);
  for (const Variant& v : variants) {
    if (v.filter == nullptr) continue;
    const auto [lo, hi] = std::minmax_element(v.load_ns.begin(), v.load_ns.end());
    std::fprintf(stderr, "  %-42s %8.1f  (%.1f - %.1f)\n", v.name.c_str(), Median(v.load_ns) / 1e3, *lo / 1e3,
                 *hi / 1e3);
  }
  std::fprintf(stderr, "%-36s %12s %12s %12s %10s %10s\n", "operation (median CPU ns)", "unfiltered", "linear",
               "tree", "lin. added", "tree added");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::vector<double> per[3];
    for (int k = 0; k < 3; ++k) {
      for (const std::vector<double>& round : variants[k].op_ns) per[k].push_back(round[i]);
    }
    const double a = Median(per[0]), l = Median(per[1]), t = Median(per[2]);
    std::fprintf(stderr, "%-36s %12.0f %12.0f %12.0f %+10.0f %+10.0f\n", ops[i].name, a, l, t, l - a, t - a);
  }
  return 0;
}
