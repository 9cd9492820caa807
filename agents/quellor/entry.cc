#include "agents/quellor/entry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "agents/quellor/capabilities.h"
#include "agents/quellor/service.h"
#include "agents/quellor/types/check_exe.h"
#include "config/paramstore/ssm_client.h"
#include "core/write_all.h"
#include "log/log.h"

namespace quellor {

const std::string_view kTermsNotice =
    "quellor, Harnwick's Process Helper, is licensed for use only as a component of the Harnwick "
    "host monitoring agent, under that agent's license terms. It is provided as is, without "
    "warranty of any kind. Copying, modifying or redistributing it apart from the agent is not "
    "permitted.";

namespace {

constexpr std::string_view kStartNotice =
    "It answers requests from the monitoring agent on standard input and writes nothing else to "
    "standard output.";

struct OwnExecutable {
  std::string path;
  Error error;
};

OwnExecutable& Exe() {
  static OwnExecutable* exe = new OwnExecutable;
  return *exe;
}

bool& LicenseSwitch() {
  static bool license = false;
  return license;
}

// Refuses a standard descriptor that cannot be queried or is a character device.
Error CheckStdStream(int fd, std::string_view name, std::string_view char_device_message) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error(fmt::format("Could not check standard {}: {}", name, SystemError("fstat", name, errno)));
  }
  if (S_ISCHR(st.st_mode)) return Error(char_device_message);
  return Error();
}

// The number of threads of this process, or 0 when it cannot be told.
int ThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Lets go of the parameter-store client once the options are read.
//
// The configuration would hold its client until the process ends; the helper
// deliberately drops it here instead. Nothing uses it after Parse, and it
// keeps libcurl and some thirty libraries mapped (about 12 MiB) for the
// helper's whole life; destroying it unloads them (OpenSSL pins itself and
// stays). Unloading is safe only while this is the one thread: a name lookup
// that timed out can leave libcurl's resolver thread running inside the
// library, and then the client is kept.
void ReleaseParameterStoreClient(config::Config& cfg) {
  if (!cfg.ssmClient) return;
  if (ThreadCount() != 1) return;
  cfg.ssmClient.reset();
}

}  // namespace

config::Config& ProgramConfig() {
  static config::Config* cfg = [] {
    auto* c = new config::Config;  // lives until the process ends
    c->Name = kProgramName;
    c->Version = kProgramVersion;
    c->Synopsis = kProgramSynopsis;
    c->EnvPrefix = kEnvPrefix;
    c->newSsmClient = paramstore::NewParameterStoreClient;
    return c;
  }();
  return *cfg;
}

void SetBuildStamp(std::string_view stamp) { ProgramConfig().BuildVersion = stamp; }

void RecordOwnExecutable() {
  OwnExecutable& exe = Exe();
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      exe.path.clear();
      exe.error = SystemError("readlink", "/proc/self/exe", errno);
      return;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      exe.path.assign(buf.data(), static_cast<std::size_t>(n));
      exe.error = Error();
      return;
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with more room
  }
}

const std::string& OwnExecutablePath() { return Exe().path; }
const Error& OwnExecutableError() { return Exe().error; }

void configInit() {
  config::Config& cfg = ProgramConfig();
  cfg.Init();
  cfg.hidden.emplace_back("license");
  if (Error err = cfg.flags->DefineBool("license", &LicenseSwitch(), false, "Print the usage terms of this program")) {
    log::Fatal(err);
  }
  if (Error err = cfg.Parse()) log::Fatal(err);
  if (LicenseSwitch()) {
    WriteAll(STDOUT_FILENO, std::string(kTermsNotice) + "\n");
    ::_exit(0);
  }
}

Error checkSelf() {
  if (::geteuid() == 0) return Error("quellor must not run as root");
  if (Error err = CheckStdStream(STDIN_FILENO, "input", "This program does not take input from a terminal")) {
    return err;
  }
  if (Error err = CheckStdStream(STDOUT_FILENO, "output", "This program does not write to terminals")) {
    return err;
  }
  if (const Error& err = OwnExecutableError()) {
    return Error(fmt::format("Could not find executable name: {}", err));
  }
  return CheckExePermissions(OwnExecutablePath());
}

void Entry() {
  // All work, request handling included, runs on this one thread: nothing in
  // the helper starts another.
  log::SetLevel(log::LogLevel::kInfo);
  log::SetLinePrefix("[quellor] ");

  // Option files and the parameter store are read with the caller's own
  // rights, not with the capabilities granted to the executable.
  if (Error err = DropEffectiveCapabilities()) log::Fatalln("Could not drop capabilities:", err);
  configInit();
  config::Config& cfg = ProgramConfig();
  ReleaseParameterStoreClient(cfg);
  log::Debugf("quellor version {} starting. Build {}. {}", cfg.Version, cfg.BuildVersion, kStartNotice);
  if (Error err = checkSelf()) log::Fatalln(err);
  if (Error err = RaiseEffectiveCapabilities()) log::Fatalln("Could not raise capabilities:", err);

  RunService(cfg.Version, cfg.BuildVersion);
}

}  // namespace quellor
