// Pipelined version requests through real pipes: the helper against a floor
// program that does one read and one write of the same sizes per message.
//
//   stream_pipeline [--requests N] [--rounds R] --floor PATH -- HELPER [ARGS...]
//   stream_pipeline --large-mib M [--rounds R] --floor PATH -- HELPER [ARGS...]
//
// Each round runs the floor and then the helper on fresh pipes: a writer
// thread sends all N requests as fast as the pipe takes them while the main
// thread reads the answers. Prints per round and the medians: time per
// request, requests per second, the ratio helper/floor, and the helper's peak
// RSS.
//
// With --large-mib, the input is a version request, then one whose record
// carries an extra field of M MiB (a byte string the helper reads whole and
// skips), then another version request; the time runs until the third
// answer. The floor reads the same bytes through the same pipe and then
// writes the answers' bytes: the ratio is the cost of the large message
// against just piping it.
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
#include "stream/coding.h"
#include "stream/descriptor.h"
#include "stream/encoder.h"
#include "stream/framing.h"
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

// A version request as a peer sends the first of its record type (two
// messages), the record described with one more field, a byte string of mib
// MiB, which the helper skips.
std::string LargeVersionRequest(std::size_t mib) {
  using namespace quellor::stream;
  constexpr TypeId kId = 90;
  WireType w;
  w.kind = WireType::Kind::kRecord;
  w.name = "GetVersionArgs";
  w.id = kId;
  w.fields = {{"Blob", kBytesId}};
  MemorySink sink;
  MessageBuffer b;
  b.PutInt(kInterfaceId);
  b.PutUint(0);  // the singleton's delta
  b.PutLengthPrefixed(std::string(quellor::types::kImportPath) + ".GetVersionArgs");
  b.PutInt(-kId);
  WriteTypeDescriptor(&b, w);
  (void)b.finishMessage(&sink);
  std::string body;
  PutUint(&body, 1);  // field 0
  PutLengthPrefixed(&body, std::string(mib << 20, '\xa5'));
  body.push_back('\0');
  b.PutInt(kId);
  b.PutUint(body.size());
  b.writeBytes(body);
  (void)b.finishMessage(&sink);
  return sink.bytes();
}

// " (N requests/s)" for a time per request in ns; nothing for a whole run.
std::string Rate(bool whole_run, double ns) {
  if (whole_run) return "";
  char text[64];
  std::snprintf(text, sizeof text, " (%.0f requests/s)", 1e9 / ns);
  return text;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  long large_mib = 0;
  int rounds = 5;
  std::string floor_path;
  std::vector<std::string> helper;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--requests" && i + 1 < argc) {
      n = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--large-mib" && i + 1 < argc) {
      large_mib = std::strtol(argv[++i], nullptr, 10);
      n = 3;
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
    std::fprintf(stderr,
                 "usage: stream_pipeline [--requests N | --large-mib M] [--rounds R] --floor PATH -- HELPER [ARGS...]\n");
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
  if (head.size() < desc + stream::kMaxUintLength) {
    // The value's count came in a later read: ask again, reading it whole (a
    // value message is longer than any count).
    head.clear();
    RunOnce(helper, first, desc + stream::kMaxUintLength, &head);
  }
  std::string_view at_value = std::string_view(head).substr(desc);
  std::uint64_t value_count = 0;
  stream::GetUint(&at_value, &value_count);
  std::size_t value = head.size() - desc - at_value.size() + value_count;  // its count and payload

  const bool large = large_mib > 0;
  std::string stream;
  std::string floor_input;
  std::vector<std::string> floor_args;
  std::size_t helper_expect = desc + value * static_cast<std::size_t>(n);
  std::size_t floor_expect = value * static_cast<std::size_t>(n);
  if (large) {
    stream = first + LargeVersionRequest(static_cast<std::size_t>(large_mib)) + later;
    floor_input = stream;
    floor_expect = helper_expect;
    floor_args = {floor_path, std::to_string(stream.size()), std::to_string(floor_expect), "1"};
    std::printf("%zu input bytes: a version request, one with %ld MiB more, another; %zu answer bytes\n",
                stream.size(), large_mib, helper_expect);
  } else {
    stream = first;
    stream.reserve(first.size() + later.size() * static_cast<std::size_t>(n));
    for (long i = 1; i < n; ++i) stream += later;
    floor_input.reserve(later.size() * static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) floor_input += later;
    floor_args = {floor_path, std::to_string(later.size()), std::to_string(value), std::to_string(n)};
    std::printf("requests %ld, request %zu bytes, answer %zu bytes (+%zu descriptor once)\n", n, later.size(), value,
                desc);
  }

  // Per request in ns, or the whole run in ms with a large message.
  const double scale = large ? 1e3 : 1e9 / static_cast<double>(n);
  const char* unit = large ? "ms" : "ns/request";
  const int digits = large ? 1 : 0;
  std::vector<double> helper_t, floor_t, ratios;
  long rss = 0;
  for (int r = 0; r < rounds; ++r) {
    RunResult f = RunOnce(floor_args, floor_input, floor_expect);
    RunResult h = RunOnce(helper, stream, helper_expect);
    if (!f.ok || !h.ok) {
      std::fprintf(stderr, "round %d failed (floor %d, helper %d)\n", r, f.ok, h.ok);
      return 1;
    }
    double ht = h.seconds * scale, ft = f.seconds * scale;
    helper_t.push_back(ht);
    floor_t.push_back(ft);
    ratios.push_back(ht / ft);
    rss = std::max(rss, h.max_rss_kib);
    std::printf("round %d: helper %.*f %s%s, floor %.*f %s, ratio %.2f, peak RSS %ld KiB\n", r, digits, ht, unit,
                Rate(large, ht).c_str(), digits, ft, unit, ht / ft, h.max_rss_kib);
  }
  std::printf("median: helper %.*f %s%s, floor %.*f %s, ratio %.2f; peak RSS %ld KiB\n", digits, Median(helper_t), unit,
              Rate(large, Median(helper_t)).c_str(), digits, Median(floor_t), unit, Median(ratios), rss);
  return 0;
}
