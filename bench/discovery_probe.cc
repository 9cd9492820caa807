// discovery_probe: runs the bindings lookup (or the machine-wide scan) in a
// loop against the real /proc and reports its cost per iteration and the
// memory one iteration needs, as one JSON line on standard output.
//
//   discovery_probe --pid PID [--loop R] [--sort] [--text] [--whole-table] [--reader]
//   discovery_probe --scan-tag TAG [--loop R]
//
// --text reads the host's listening sockets from its text tables, as when
// the socket diagnostics cannot be used; --whole-table reads every text
// table to its end, as on kernels older than 4.4.
// --reader asks a process reader forked for the purpose (as the helper does,
// without its filter) instead of reading /proc itself, and reports the round
// trips to it per iteration.
// --scan-tag times the scan for processes whose namespaced bindings equal a
// record with that tag, in a namespace no process is in (every process
// costs one status call). Log lines go to standard error.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agents/quellor/reader/client.h"
#include "agents/quellor/reader/reader.h"
#include "agents/sys/ps/listen_tables.h"
#include "agents/sys/ps/ns_bindings.h"
#include "agents/sys/ps/process_bindings.h"
#include "agents/sys/ps/startup_view.h"

namespace {

// Allocation accounting: bytes handed out, bytes live, and the highest live
// mark since the last reset.
std::size_t g_allocated = 0;
std::size_t g_live = 0;
std::size_t g_peak = 0;

struct alignas(16) Header {
  std::size_t size;
};

void* Allocate(std::size_t n) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (h == nullptr) throw std::bad_alloc();
  h->size = n;
  g_allocated += n;
  g_live += n;
  g_peak = std::max(g_peak, g_live);
  return h + 1;
}

void Release(void* p) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  g_live -= h->size;
  std::free(h);
}

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

int main(int argc, char** argv) {
  using namespace quellor::ps;
  std::uint64_t pid = 0;
  int loop = 1;
  bool sort = false, whole = false, text = false, use_reader = false;
  const char* scan_tag = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pid") && i + 1 < argc) {
      pid = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--loop") && i + 1 < argc) {
      loop = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--sort")) {
      sort = true;
    } else if (!std::strcmp(argv[i], "--whole-table")) {
      whole = true;
    } else if (!std::strcmp(argv[i], "--text")) {
      text = true;
    } else if (!std::strcmp(argv[i], "--reader")) {
      use_reader = true;
    } else if (!std::strcmp(argv[i], "--scan-tag") && i + 1 < argc) {
      scan_tag = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: discovery_probe --pid PID | --scan-tag TAG [--loop R] [--sort] [--text] [--whole-table] "
                   "[--reader]\n");
      return 2;
    }
  }
  if (pid == 0 && scan_tag == nullptr) {
    std::fprintf(stderr, "discovery_probe: --pid or --scan-tag needed\n");
    return 2;
  }
  ProcView view = ReadStartupView();
  if (whole) view.listeners_first = false;
  if (text) view.sock_diag.reset();
  std::shared_ptr<quellor::reader::ReaderClient> reader;
  if (use_reader) {
    const quellor::KernelLayers kernel = quellor::KernelLayers::Probe();
    quellor::Result<quellor::reader::Prepared> prepared = quellor::reader::PrepareReader(kernel, nullptr);
    quellor::Result<quellor::reader::Started> started =
        prepared.ok() ? quellor::reader::StartReader(std::move(*prepared)) : prepared.error();
    if (!started.ok()) {
      std::fprintf(stderr, "discovery_probe: %s\n", started.error().message().c_str());
      return 1;
    }
    reader = std::make_shared<quellor::reader::ReaderClient>(std::move(started->channel));
    if (quellor::Error err = reader->AwaitHello()) {
      std::fprintf(stderr, "discovery_probe: process reader: %s\n", err.message().c_str());
      return 1;
    }
    view.source = reader;
  }

  std::vector<long long> times;
  std::size_t peak = 0;
  const std::size_t allocated_before = g_allocated;
  std::string result;
  for (int it = 0; it < loop; ++it) {
    const std::size_t live_before = g_live;
    g_peak = g_live;
    long long t0 = NowNs();
    if (scan_tag != nullptr) {
      ListenTables tables(view);
      constexpr ns_inode kNoProcessNamespace = 1;  // namespace inodes are numbered far above 1
      auto pids = getBindingsPIDs(tables, kNoProcessNamespace, Bindings{{"0.0.0.0:1"}, scan_tag}, sort);
      result = std::to_string(pids.size()) + " pids";
    } else {
      result = String(GetProcessBindings(view, pid, 0, "probe", sort));
    }
    times.push_back(NowNs() - t0);
    peak = std::max(peak, g_peak - live_before);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "{\"prog\":\"discovery\",\"iters\":%d,\"min_ns\":%lld,\"median_ns\":%lld,\"max_ns\":%lld,"
      "\"alloc_bytes_per_iter\":%zu,\"peak_bytes\":%zu,\"namespaces\":%s,\"listeners_first\":%s,\"sock_diag\":%s,"
      "\"round_trips_per_iter\":%.1f,\"result\":\"%s\"}\n",
      loop, times.front(), times[times.size() / 2], times.back(), (g_allocated - allocated_before) / loop, peak,
      view.host_ns != 0 ? "true" : "false", view.listeners_first ? "true" : "false", view.sock_diag ? "true" : "false",
      reader ? static_cast<double>(reader->round_trips()) / loop : 0.0, result.c_str());
  return 0;
}
