#include "stream/io.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "core/os/io.h"

namespace quellor::stream {

Result<std::size_t> FdSource::Read(std::uint8_t* buf, std::size_t n) {
  const ssize_t r = os::Read(fd_, buf, n);
  if (r < 0) return SystemError("read", name_, errno);
  return static_cast<std::size_t>(r);
}

Error FdSink::Write(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = os::Write(fd_, data, n);
    if (w < 0) return SystemError("write", name_, errno);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return Error();
}

Result<std::size_t> MemorySource::Read(std::uint8_t* buf, std::size_t n) {
  // pos_ stays within the size, and at the end k is 0, which reports the end of input.
  std::size_t k = std::min(n, data_.size() - pos_);
  if (chunk_ > 0) k = std::min(k, chunk_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error MemorySink::Write(const std::uint8_t* data, std::size_t n) {
  writes_.emplace_back(reinterpret_cast<const char*>(data), n);
  return Error();
}

std::string MemorySink::bytes() const {
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

}  // namespace quellor::stream
