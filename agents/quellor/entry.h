// The helper's start-up and its serving process: program identity, the
// configuration with the hidden license option, the self-checks, and the
// hand-over to the request service.
//
// The helper runs as two processes from its start, each confined for good
// (sandbox/sandbox.h): the serving process, the one the agent started, and
// the process reader it forks (reader/reader.h); while the options are read,
// a third, the store child (store/store.h), may read the parameter store.
//
// The serving process
// holds: no capability (kServingProcessCapabilities), from before it reads a
// single option; its standard input, output and error, the socket-diagnostics
// socket opened at start-up, and its end of the reader's pair;
// is given: everything that comes from outside (the command line, the
// environment, the option files, the store child's pages, the agent's
// requests, and what the reader hands over: numbers, and descriptors of
// socket tables and control-group files);
// may do, once its configuration is complete and the self-checks have
// passed: what ServingPolicy (syscall_policy.h) allows, which opens nothing.
//
// main() takes the start-up values of the process (TakeStartupValues) and
// hands them to Entry(), which decides how the process ends and ends it, in
// one place.
#ifndef QUELLOR_AGENTS_QUELLOR_ENTRY_H_
#define QUELLOR_AGENTS_QUELLOR_ENTRY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace quellor {

inline constexpr std::string_view kProgramName = "quellor";
inline constexpr std::string_view kProgramVersion = "1.8.407";
inline constexpr std::string_view kProgramSynopsis = "Harnwick's Process Helper.\n";
inline constexpr std::string_view kEnvPrefix = "HW";

// What -license prints (a newline follows it).
extern const std::string_view kTermsNotice;

// What the process learns when it starts, before any option is parsed;
// none of it is parsed here. (Discovery's view of /proc is read once the
// helper has split in two, through the process reader.)
struct StartupValues {
  // The command line after the program name.
  std::vector<std::string> args;
  // The target of /proc/self/exe, or the error of reading it; a later rename
  // of the file does not change it.
  Result<std::string> own_executable;
  // The build stamp that -build-version prints and version requests answer.
  std::string build_stamp;
};

// Takes the start-up values: argv as main received it, the own executable
// and build_stamp.
StartupValues TakeStartupValues(int argc, const char* const* argv, std::string_view build_stamp);

// How the helper ends. Entry() ends the process accordingly.
struct Ending {
  enum class Kind {
    kInputEnded,   // served until input ended: status 0
    kOutput,       // output on standard output, then status 0
    kConfigError,  // one FATAL line with the configuration's error: status 1
    kStartError,   // one FATAL line with a start-up failure: status 1
  };
  Kind kind = Kind::kInputEnded;
  std::string output{};  // kOutput
  Error error{};         // kConfigError, kStartError
};

// The program's configuration, preset with the program identity, and the
// license option it adds.
struct ProgramConfig {
  explicit ProgramConfig(std::string_view build_stamp);
  config::Config cfg;
  bool license = false;
};

// Declares license and reads every option source; args is the command line
// after the program name. Returns how the start ends when the helper is not
// to start: an informational output or the terms notice, or a configuration
// error.
std::optional<Ending> configInit(ProgramConfig& program, const std::vector<std::string>& args);

// The start-up checks: not the superuser, neither standard input nor
// standard output a character device, the own executable r-x------.
Error checkSelf(const Result<std::string>& own_executable);

// The entry: log settings, the process reader forked and every capability
// given up, configuration, self-checks, then the service.
[[noreturn]] void Entry(const StartupValues& values);

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_ENTRY_H_
