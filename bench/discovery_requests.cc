// discovery_requests: asks a running helper about one process's bindings R
// times, one request at a time through its pipes as the monitoring agent
// does, and reports the time per request (request written until the whole
// answer is read) and the helper's memory as one JSON line, in the form
// discovery_probe prints.
//
//   discovery_requests --pid PID [--loop R] [--sort] [--fresh] -- PROGRAM [ARGS...]
//   discovery_requests --version [--loop R] -- PROGRAM [ARGS...]
//
// --version times version requests instead: the round trip through the
// helper's pipes with no discovery in it.
// --fresh times the first bindings request of a freshly started helper
// instead, R helpers one after the other (each answers a version request
// first, so that its start-up is not timed); the memory figures are those of
// the last.
// PROGRAM is started with ARGS; to reach an installed helper as its peer
// does, start it through setpriv:
//   discovery_requests --pid 1234 --loop 20 -- /usr/bin/setpriv --reuid=nobody
//       --regid=nogroup --clear-groups -- /opt/agent/quellor
// One request is answered before timing starts (the first answer carries the
// type descriptions). The helper's log is kept, not shown.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/quellor/types/records.h"
#include "tools/peer.h"

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A "VmHWM:" style figure of /proc/PID/status, in kB; -1 when missing.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// The same figure of the helper's process reader (its one child); -1 when
// there is none.
long ReaderKb(pid_t helper, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(helper) + "/task/" + std::to_string(helper) + "/children");
  long child = -1;
  if (!(in >> child) || child <= 0) return -1;
  return StatusKb(static_cast<pid_t>(child), key);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "discovery_requests: %s\n", what.c_str());
  return 1;
}

// Prints the report line of times (sorted here) and the helper's figures.
void Report(std::vector<long long> times, long peak_kb, long rss_kb, long reader_peak_kb, const std::string& result) {
  std::sort(times.begin(), times.end());
  std::printf(
      "{\"prog\":\"helper\",\"iters\":%zu,\"min_ns\":%lld,\"median_ns\":%lld,\"max_ns\":%lld,"
      "\"helper_peak_kb\":%ld,\"helper_rss_kb\":%ld,\"reader_peak_kb\":%ld,\"result\":\"%s\"}\n",
      times.size(), times.front(), times[times.size() / 2], times.back(), peak_kb, rss_kb, reader_peak_kb,
      result.c_str());
}

std::string ResultText(const quellor::types::GetProcessBindingsResponse& answer) {
  std::string result;
  for (const auto& b : answer.Bind) result += (result.empty() ? "" : ",") + b;
  if (!answer.Namespace.empty()) result = answer.Namespace + "@(" + result + ")";
  return result;
}

// --fresh: the first bindings request of loop helpers, each started anew.
int TimeFirstRequests(const std::string& program, const std::vector<std::string>& args,
                      const quellor::types::GetProcessBindingsArgs& request, int loop) {
  using namespace quellor;
  std::vector<long long> times;
  long peak_kb = -1, rss_kb = -1, reader_peak_kb = -1;
  std::string result;
  for (int it = 0; it < loop; ++it) {
    Result<std::unique_ptr<peer::Helper>> started = peer::Helper::Start(program, args);
    if (!started.ok()) return Fail(started.error().message());
    peer::Helper* helper = started->get();
    if (Error err = helper->Version().error()) return Fail(err.message());
    long long t0 = NowNs();
    Result<types::GetProcessBindingsResponse> answer = helper->ProcessBindings(request);
    times.push_back(NowNs() - t0);
    if (!answer.ok()) return Fail(answer.error().message());
    result = ResultText(*answer);
    peak_kb = StatusKb(helper->pid(), "VmHWM:");
    rss_kb = StatusKb(helper->pid(), "VmRSS:");
    reader_peak_kb = ReaderKb(helper->pid(), "VmHWM:");
    if (Error err = helper->Finish()) return Fail(err.message());
  }
  Report(times, peak_kb, rss_kb, reader_peak_kb, result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quellor;
  std::int64_t pid = 0;
  int loop = 1;
  bool sort = false, version = false, fresh = false;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--pid") && i + 1 < argc) {
      pid = std::strtoll(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--loop") && i + 1 < argc) {
      loop = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--sort")) {
      sort = true;
    } else if (!std::strcmp(argv[i], "--version")) {
      version = true;
    } else if (!std::strcmp(argv[i], "--fresh")) {
      fresh = true;
    } else {
      break;
    }
  }
  if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0 || (pid == 0 && !version) || (fresh && version)) {
    std::fprintf(stderr,
                 "usage: discovery_requests --pid PID [--fresh] | --version [--loop R] [--sort] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string program = argv[i + 1];
  std::vector<std::string> args(argv + i + 2, argv + argc);

  if (Error err = types::RegisterRequestTypes()) return Fail(err.message());
  if (fresh) return TimeFirstRequests(program, args, {pid, 1, "bench", sort}, loop);
  Result<std::unique_ptr<peer::Helper>> started = peer::Helper::Start(program, args);
  if (!started.ok()) return Fail(started.error().message());
  peer::Helper* helper = started->get();
  const types::GetProcessBindingsArgs request{pid, 1, "bench", sort};
  Result<types::GetProcessBindingsResponse> answer = types::GetProcessBindingsResponse{};
  // One request of each kind that is timed goes first: the first answer
  // carries the type descriptions.
  Error first = version ? helper->Version().error() : (answer = helper->ProcessBindings(request)).error();
  if (first) return Fail(first.message());

  std::vector<long long> times;
  for (int it = 0; it < loop; ++it) {
    long long t0 = NowNs();
    Error err;
    if (version) {
      err = helper->Version().error();
    } else {
      answer = helper->ProcessBindings(request);
      err = answer.error();
    }
    times.push_back(NowNs() - t0);
    if (err) return Fail(err.message());
  }
  const long peak_kb = StatusKb(helper->pid(), "VmHWM:");
  const long rss_kb = StatusKb(helper->pid(), "VmRSS:");
  const long reader_peak_kb = ReaderKb(helper->pid(), "VmHWM:");
  const std::string result = version ? "version" : ResultText(*answer);
  if (Error err = helper->Finish()) return Fail(err.message());
  Report(times, peak_kb, rss_kb, reader_peak_kb, result);
  return 0;
}
