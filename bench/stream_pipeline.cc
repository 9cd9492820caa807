// Pipelined version requests through real pipes: the helper against a floor
// program that does one read and one write of the same sizes per message.
//
//   stream_pipeline [--requests N] [--rounds R] --floor PATH -- HELPER [ARGS...]
//
// Each round runs the floor and then the helper on fresh pipes: a writer
// thread sends all N requests as fast as the pipe takes them while the main
// thread reads the answers. Prints per round and the medians: time per
// request, requests per second, the ratio helper/floor, and the helper's peak
// RSS.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agents/quellor/types/records.h"
#include "core/os/subprocess.h"
#include "stream/encoder.h"
#include "stream/io.h"

namespace {

struct RunResult {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

long HighWaterKiB(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Runs argv with input on a pipe; reads until expect bytes came back.
RunResult RunOnce(const std::vector<std::string>& args, const std::string& input, std::size_t expect,
                  std::string* head = nullptr) {
  RunResult res;
  quellor::Result<quellor::os::Subprocess> child = quellor::os::Subprocess::Spawn(args);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return res;
  }
  const int in = child->input().get();
  const int out = child->output().get();
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t w = write(in, input.data() + off, std::min<std::size_t>(65536, input.size() - off));
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  });
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  while (got < expect) {
    ssize_t r = read(out, buf.data(), buf.size());
    if (r <= 0) break;
    if (head && head->size() < 4096) head->append(buf.data(), static_cast<std::size_t>(r));
    got += static_cast<std::size_t>(r);
  }
  auto end = std::chrono::steady_clock::now();
  writer.join();
  // The peak RSS of the program itself (its high-water mark since exec), read
  // while it still waits for input: the rusage figure would include ours.
  res.max_rss_kib = HighWaterKiB(child->pid());
  child->CloseInput();
  child->output().reset();
  quellor::Result<int> status = child->Wait();
  res.seconds = std::chrono::duration<double>(end - start).count();
  res.ok = got == expect && status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return res;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  int rounds = 5;
  std::string floor_path;
  std::vector<std::string> helper;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--requests" && i + 1 < argc) {
      n = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--floor" && i + 1 < argc) {
      floor_path = argv[++i];
    } else if (a == "--") {
      helper.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  if (floor_path.empty() || helper.empty() || n < 2 || rounds < 1) {
    std::fprintf(stderr, "usage: stream_pipeline [--requests N] [--rounds R] --floor PATH -- HELPER [ARGS...]\n");
    return 2;
  }
  using namespace quellor;
  if (types::RegisterRequestTypes()) return 1;
  stream::MemorySink sink;
  stream::StreamEncoder peer(&sink);
  types::Quellor request;
  request.Set(types::GetVersionArgs{});
  peer.EncodeInterface(request);
  std::string first = sink.bytes();
  sink.Clear();
  peer.EncodeInterface(request);
  std::string later = sink.bytes();

  // One request to learn the sizes of the answer's messages.
  std::string head;
  // A version answer is a descriptor and a value message; read what comes.
  {
    std::vector<std::string> args = helper;
    RunResult probe = RunOnce(args, first, 1, &head);
    (void)probe;
  }
  if (head.empty() || static_cast<unsigned char>(head[0]) > 0x7F) {
    std::fprintf(stderr, "the helper did not answer the probe\n");
    return 1;
  }
  std::size_t desc = 1 + static_cast<unsigned char>(head[0]);
  if (head.size() <= desc) {
    // The value came in a later read: ask again, reading both messages.
    head.clear();
    RunOnce(helper, first, desc + 1, &head);
  }
  std::size_t value = 1 + static_cast<unsigned char>(head[desc]);

  std::string stream = first;
  stream.reserve(first.size() + later.size() * static_cast<std::size_t>(n));
  for (long i = 1; i < n; ++i) stream += later;
  std::string floor_input;
  floor_input.reserve(later.size() * static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) floor_input += later;
  std::vector<std::string> floor_args = {floor_path, std::to_string(later.size()), std::to_string(value),
                                         std::to_string(n)};

  std::printf("requests %ld, request %zu bytes, answer %zu bytes (+%zu descriptor once)\n", n, later.size(), value,
              desc);
  std::vector<double> helper_ns, floor_ns, ratios;
  long rss = 0;
  for (int r = 0; r < rounds; ++r) {
    RunResult f = RunOnce(floor_args, floor_input, value * static_cast<std::size_t>(n));
    RunResult h = RunOnce(helper, stream, desc + value * static_cast<std::size_t>(n));
    if (!f.ok || !h.ok) {
      std::fprintf(stderr, "round %d failed (floor %d, helper %d)\n", r, f.ok, h.ok);
      return 1;
    }
    double hn = h.seconds * 1e9 / static_cast<double>(n), fn = f.seconds * 1e9 / static_cast<double>(n);
    helper_ns.push_back(hn);
    floor_ns.push_back(fn);
    ratios.push_back(hn / fn);
    rss = std::max(rss, h.max_rss_kib);
    std::printf("round %d: helper %.0f ns/request (%.0f requests/s), floor %.0f ns/request, ratio %.2f, peak RSS %ld KiB\n",
                r, hn, 1e9 / hn, fn, hn / fn, h.max_rss_kib);
  }
  std::printf("median: helper %.0f ns/request (%.0f requests/s), floor %.0f ns/request, ratio %.2f; peak RSS %ld KiB\n",
              Median(helper_ns), 1e9 / Median(helper_ns), Median(floor_ns), Median(ratios), rss);
  return 0;
}
