// Micro-benchmarks of bindings discovery that need no privileges: reading
// socket tables of N rows from files (stopping at the first non-listening row
// versus reading them whole, beside a plain read of the same file), and
// matching descriptors against listening rows.
//
// Ratios worth reading in one run: ListenPrefix/50000 against ListenPrefix/1000
// (flat), WholeTable/N against PlainRead/N (parsing cost per row).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "agents/sys/ps/socket_table.h"
#include "core/os/temp_dir.h"
#include "fmt/format.h"
#include "log/log.h"

namespace quellor::ps {
namespace {

// A table file with 4 listening rows followed by rows - 4 established ones.
const std::string& TableFile(int rows) {
  static os::TempDir dir;  // removed at exit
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
  os::TempDir dir;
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

}  // namespace
}  // namespace quellor::ps

BENCHMARK_MAIN();
