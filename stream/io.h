// Byte sources and sinks under the value stream: a file descriptor in
// production, memory in tests, benchmarks and the fuzzer.
#ifndef QUELLOR_STREAM_IO_H_
#define QUELLOR_STREAM_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quellor::stream {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes (n > 0) into buf. Returns the count read, 0 at the
  // end of input, or the error of a failed read.
  virtual Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all n bytes, continuing after partial writes; one call per message.
  virtual Error Write(const std::uint8_t* data, std::size_t n) = 0;
};

// Reads a descriptor (not owned); name appears in error texts.
class FdSource : public Source {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Writes to a descriptor (not owned); name appears in error texts.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Write(const std::uint8_t* data, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Serves bytes from memory, at most chunk bytes per read (0: no limit).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data = {}, std::size_t chunk = 0) : data_(data), chunk_(chunk) {}
  void Append(std::string_view more) { data_.append(more); }
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  // Bytes not yet read.
  std::size_t left() const { return data_.size() - pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Keeps every write as one piece.
class MemorySink : public Sink {
 public:
  Error Write(const std::uint8_t* data, std::size_t n) override;
  // All bytes written so far, and each write on its own.
  std::string bytes() const;
  const std::vector<std::string>& writes() const { return writes_; }
  void Clear() { writes_.clear(); }

 private:
  std::vector<std::string> writes_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_IO_H_
