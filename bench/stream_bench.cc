// Decoding a cached process-bindings request and encoding answers, with the
// heap allocations each one makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>

#include "agents/quellor/types/records.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/io.h"

namespace {

// Counts allocations of the whole process and is never reset, so each benchmark subtracts a
// reading taken just before its loop.
std::atomic<long> g_allocs{0};

}  // namespace

// The standard operator new[] calls this one, so array allocations are counted too.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for running out of memory, so a request for
  // 0 bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quellor {
namespace {

// Serves the same bytes over and over, as a peer repeating one request.
class RepeatSource : public stream::Source {
 public:
  explicit RepeatSource(std::string first, std::string again) : data_(std::move(first)), again_(std::move(again)) {}
  // Fills the whole request and never reports an end, crossing from one message into the next:
  // with 10 bytes left and n = 16 it copies 10, then the first 6 of again_. again_ must not be
  // empty, or the loop would not advance.
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = 0;
    while (k < n) {
      if (pos_ == data_.size()) data_ = again_, pos_ = 0;
      std::size_t take = std::min(n - k, data_.size() - pos_);
      std::memcpy(buf + k, data_.data() + pos_, take);
      pos_ += take;
      k += take;
    }
    return k;
  }

 private:
  std::string data_;
  std::string again_;
  std::size_t pos_ = 0;
};

class NullSink : public stream::Sink {
 public:
  Error Write(const std::uint8_t*, std::size_t n) override {
    bytes += n;
    return Error();
  }
  std::size_t bytes = 0;
};

void BM_DecodeBindingsRequest(benchmark::State& state) {
  if (types::RegisterRequestTypes()) state.SkipWithError("register");
  stream::MemorySink sink;
  stream::StreamEncoder peer(&sink);
  types::Quellor request;
  request.Set(types::GetProcessBindingsArgs{1234, 1, "nginx", true});
  peer.EncodeInterface(request);
  // Copied before Clear empties the sink. The same encoder then writes the request again without
  // the type descriptions, and that shorter message is the one replayed.
  std::string first = sink.bytes();
  sink.Clear();
  peer.EncodeInterface(request);
  RepeatSource source(first, sink.bytes());
  stream::StreamDecoder dec(&source);
  {
    types::Quellor slot;
    if (dec.Decode(&slot)) state.SkipWithError("first decode");  // takes in the descriptor, compiles the plan
  }
  // Read after the first decode, so that one-time set-up stays out of the count.
  long before = g_allocs.load();
  for (auto _ : state) {
    // A new slot for each pass keeps the cost of building and freeing the decoded value in the
    // figures.
    types::Quellor slot;
    Error err = dec.Decode(&slot);
    benchmark::DoNotOptimize(slot.get());
    if (err) state.SkipWithError(err.message().c_str());
  }
  // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations show as
  // 3.
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeBindingsRequest);

// Encodes the same answer again and again; its descriptors go out once,
// before timing starts.
template <typename Answer>
void EncodeRepeatedly(benchmark::State& state, const Answer& answer) {
  NullSink sink;
  stream::StreamEncoder enc(&sink);
  enc.Encode(answer);
  long before = g_allocs.load();
  for (auto _ : state) {
    Error err = enc.Encode(answer);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_EncodeBindingsResponse(benchmark::State& state) {
  EncodeRepeatedly(state, types::GetProcessBindingsResponse{{"0.0.0.0:22", "[::]:22", "127.0.0.1:5432"}, ""});
}
BENCHMARK(BM_EncodeBindingsResponse);

void BM_EncodeVersionResponse(benchmark::State& state) {
  // Two plain strings and no list, run through the same loop as the bindings answer, so the two
  // results compare directly.
  EncodeRepeatedly(state,
                   types::GetVersionResponse{"1.8.407", "2026-12-15T04:00:00Z g++ 12.2.0 static rev 0123456789ab"});
}
BENCHMARK(BM_EncodeVersionResponse);

}  // namespace
}  // namespace quellor

BENCHMARK_MAIN();
