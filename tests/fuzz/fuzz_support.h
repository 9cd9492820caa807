// Shared pieces of the fuzz targets: a log that checks every record is one
// line and writes nothing, and a scratch directory for file fixtures.
#ifndef QUELLOR_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define QUELLOR_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/os/os.h"
#include "log/log.h"

namespace quellor::fuzz {

// True when text is valid UTF-8 without control characters (the tab
// aside): what can neither break a log line nor reach an operator's
// terminal as a control sequence.
inline bool IsCleanText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    const std::size_t n = (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
        (cp >= 0x80 && cp <= 0x9f)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Takes the log's lines: each must be one line (a line feed at its end
// only, no other control character); nothing is written.
class OneLineSink : public log::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    if (!line.ends_with('\n') || !IsCleanText(line.substr(0, line.size() - 1))) std::abort();
  }
};

inline void InstallOneLineLog() {
  static OneLineSink sink;
  log::SetLineSink(&sink);
}

// A directory of this process, made once, under /dev/shm where there is one
// (the fixtures are written on every run): quellor-fuzz-PID-STARTTIME.
// libFuzzer ends without running exit handlers, so scripts/fuzz.sh removes
// it once the process has gone.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string stat;
    if (os::ReadFile("/proc/self/stat", 1023, &stat) || stat.empty()) std::abort();
    const char* p = std::strrchr(stat.c_str(), ')');
    for (int field = 2; p != nullptr && field < 22; ++field) p = std::strchr(p + 1, ' ');
    if (p == nullptr) std::abort();
    const std::string start(p + 1, std::strcspn(p + 1, " "));
    const std::string d = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/quellor-fuzz-") +
                          std::to_string(::getpid()) + "-" + start;
    if (::mkdir(d.c_str(), 0700) != 0) std::abort();
    return d;
  }();
  return dir;
}

// Writes content to path whole; aborts when it cannot (no fixture, no run).
inline void WriteFixture(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  std::fclose(f);
}

}  // namespace quellor::fuzz

#endif  // QUELLOR_TESTS_FUZZ_FUZZ_SUPPORT_H_
