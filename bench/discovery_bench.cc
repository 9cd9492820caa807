// Micro-benchmarks of bindings discovery that need no privileges: reading
// socket tables of N rows from files (stopping at the first non-listening row
// versus reading them whole, beside a plain read of the same file), and
// matching descriptors against listening rows, and naming a container from
// its environment and control-group files.
//
// Ratios worth reading in one run: ListenPrefix/50000 against ListenPrefix/1000
// (flat), WholeTable/N against PlainRead/N (parsing cost per row);
// ContainerName/unified-scope against ContainerName/docker-line (the cost of
// looking at control-group paths last), ContainerPath/N against
// ContainerPathRead/N (the walk against reading the file) and /4 against /1
// (linear).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "agents/sys/ps/container_name.h"
#include "agents/sys/ps/listen_index.h"
#include "agents/sys/ps/socket_row.h"
#include "agents/sys/ps/socket_table.h"
#include "agents/sys/ps/socket_table_testing.h"
#include "core/os/os.h"
#include "core/os/temp_dir_testing.h"
#include "fmt/format.h"
#include "log/log.h"

namespace quellor::ps {
namespace {

using testing::ReadSocketTable;
using testing::getSocketsData;

// A table file with 4 listening rows followed by rows - 4 established ones.
const std::string& TableFile(int rows) {
  static os::testing::TempDir dir;  // removed at exit
  static std::map<int, std::string> files;
  auto it = files.find(rows);
  if (it != files.end()) return it->second;
  std::string content =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < rows; ++i) {
    bool listen = i < 4;
    content += fmt::format(
        "{:4}: 0100007F:{:04X} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
        "0000000000000000 100 0 0 10 0\n",
        i, 1000 + i, listen ? "00000000:0000" : "0100007F:9C40", listen ? "0A" : "01", 100000 + i);
  }
  std::string name = "tcp" + std::to_string(rows);
  dir.WriteFile(name, content);
  return files.emplace(rows, dir.Path(name)).first->second;
}

void ReadWith(benchmark::State& state, TableMode mode) {
  log::SetLevel(log::LogLevel::kWarn);
  const std::string& path = TableFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SocketTable t;
    ReadSocketTable(path, mode, &t);
    ListenIndex index(t);
    benchmark::DoNotOptimize(index.Find("100002").size());
  }
}

void BM_ListenPrefix(benchmark::State& state) { ReadWith(state, TableMode::kListeningPrefix); }
void BM_WholeTable(benchmark::State& state) { ReadWith(state, TableMode::kListeningRows); }

// Reading the same file into one buffer and nothing else.
void BM_PlainRead(benchmark::State& state) {
  const std::string& path = TableFile(static_cast<int>(state.range(0)));
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.get(), 1 << 20)) > 0) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_ListenPrefix)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeTable)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// Matching D socket descriptors against L listening rows through the index.
void BM_MatchByInode(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  os::testing::TempDir dir;
  std::string content = "header\n";
  for (int i = 0; i < listeners; ++i) {
    content += fmt::format("{}: 0100007F:{:04X} 00000000:0000 0A 0 0 0 0 0 {} 1 0 100 0 0 10 0\n", i, i % 65536,
                           500000 + i);
  }
  dir.WriteFile("tcp", content);
  SocketTable t = getSocketsData(dir.Path("tcp"));
  std::vector<std::string> inodes;
  for (int i = 0; i < 1000; ++i) inodes.push_back(std::to_string(500000 + (i * 7919) % (2 * listeners)));
  for (auto _ : state) {
    ListenIndex index(t);
    std::size_t found = 0;
    for (const auto& i : inodes) found += index.Find(i).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_MatchByInode)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ParseAddr(benchmark::State& state) {
  for (auto _ : state) {
    auto a = parseAddrFromProc("B80D0120000000000000000001000000:01BB");
    benchmark::DoNotOptimize(TcpAddrText(*a));
  }
}
BENCHMARK(BM_ParseAddr);

// A process 77 with the given environment and control-group files, in a
// tree of its own; the view has namespace support on.
ProcView ContainerFixture(const std::string& environ, const std::string& cgroup) {
  static os::testing::TempDir dir;  // removed at exit
  static int n = 0;
  std::string root = "t" + std::to_string(n++);
  dir.WriteFile(root + "/77/environ", environ);
  dir.WriteFile(root + "/77/cgroup", cgroup);
  return ProcView{.host_ns = 1, .source = std::make_shared<LocalProcSource>(dir.Path(root))};
}

// A cgroup-v1 file as a hybrid host writes it, with the given devices path,
// and the given unified path.
std::string HybridCgroups(const std::string& devices, const std::string& unified) {
  return "12:pids:/\n11:memory:/\n10:blkio:/\n9:cpu,cpuacct:/\n8:freezer:/\n7:net_cls,net_prio:/\n"
         "6:perf_event:/\n5:devices:" + devices + "\n4:cpuset:/\n3:hugetlb:/\n2:rdma:/\n"
         "1:name=systemd:/\n0::" + unified + "\n";
}

const std::string kId = "3f9a0c2b7d11" + std::string(52, 'e');

void BM_ContainerName(benchmark::State& state, const std::string& cgroup) {
  ProcView view = ContainerFixture(std::string("PATH=/bin\0HOSTNAME=web-7d4b9c-xk2p9\0", 39), cgroup);
  for (auto _ : state) benchmark::DoNotOptimize(getContainerName(view, 77));
}
BENCHMARK_CAPTURE(BM_ContainerName, docker-line, HybridCgroups("/docker/" + kId, "/"));
BENCHMARK_CAPTURE(BM_ContainerName, unified-scope,
                  HybridCgroups("/", "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1f2e_3d4c.slice/"
                                     "cri-containerd-" + kId + ".scope"));
BENCHMARK_CAPTURE(BM_ContainerName, unnamed, HybridCgroups("/", "/user.slice/user-1000.slice/session-3.scope"));

// An unnamable path of N MiB (elements of 63 hex digits, one short of an
// id), named or not; beside a plain read of the same file.
void ContainerPath(benchmark::State& state, bool name) {
  std::string path;
  while (path.size() < static_cast<std::size_t>(state.range(0)) << 20) path += "/" + kId.substr(1);
  ProcView view = ContainerFixture("PATH=/bin", "0::" + path + "\n");
  const std::string file = view.Source().root() + "/77/cgroup";
  std::string content;
  for (auto _ : state) {
    if (name) {
      benchmark::DoNotOptimize(getContainerName(view, 77));
    } else {
      benchmark::DoNotOptimize(os::ReadFile(file, 8 << 20, &content));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
}
void BM_ContainerPath(benchmark::State& state) { ContainerPath(state, true); }
void BM_ContainerPathRead(benchmark::State& state) { ContainerPath(state, false); }
BENCHMARK(BM_ContainerPath)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerPathRead)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellor::ps

BENCHMARK_MAIN();
