// The floor of the pipelined request benchmark: for each of N messages, one
// read of the request's size and one write of the answer's size, on the same
// pipes as the helper, with no decoding at all.
//
//   stream_floor IN_SIZE OUT_SIZE N
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/os/io.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::size_t in = std::strtoul(argv[1], nullptr, 10);
  std::size_t out = std::strtoul(argv[2], nullptr, 10);
  long n = std::strtol(argv[3], nullptr, 10);
  std::vector<char> req(in), ans(out, 'a');
  for (long i = 0; i < n; ++i) {
    std::size_t got = 0;
    while (got < in) {  // one read, unless the pipe hands over less
      const ssize_t r = quellor::os::Read(0, req.data() + got, in - got);
      if (r <= 0) return 1;
      got += static_cast<std::size_t>(r);
    }
    if (::write(1, ans.data(), out) != static_cast<ssize_t>(out)) return 1;
  }
  return 0;
}
