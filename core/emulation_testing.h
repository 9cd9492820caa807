// Tells a test whether it runs under a user-mode emulator (qemu-user), as the
// unit tests of a cross-built tree do. Such an emulator passes most system
// calls through to a kernel of another architecture, but some things it
// cannot give its guest: a system-call filter (the kernel would apply it to
// the emulator itself, with the host's call numbers), and another program of
// the guest's architecture when binfmt_misc does not name the emulator.
#ifndef QUELLOR_CORE_EMULATION_TESTING_H_
#define QUELLOR_CORE_EMULATION_TESTING_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace quellor {

// The architecture this program was built for, as the kernel names it.
inline constexpr std::string_view kBuiltFor =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "";
#endif

// "" when this program runs on a kernel of its own architecture; otherwise
// why a test that needs the kernel itself skips: the kernel's architecture
// (/proc/sys/kernel/arch, which the emulator passes through, unlike uname)
// differs from the program's. "" as well when either is unknown.
inline std::string EmulatedBecause() {
  if (kBuiltFor.empty()) return "";
  std::FILE* f = std::fopen("/proc/sys/kernel/arch", "re");
  if (f == nullptr) return "";
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  std::string arch = read ? buf : "";
  while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) arch.pop_back();
  if (arch.empty() || arch == kBuiltFor) return "";
  return "runs under a user-mode emulator (an " + std::string(kBuiltFor) + " program on an " + arch + " kernel)";
}

}  // namespace quellor

#endif  // QUELLOR_CORE_EMULATION_TESTING_H_
