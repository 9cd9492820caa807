// The helper's start-up: program identity, the configuration with the hidden
// license option, the self-checks, and the hand-over to the request service.
//
// main() sets up the process-wide values first (the command line, the own
// executable's path, the build stamp, discovery) and then runs Entry(), which
// never returns.
#ifndef QUELLOR_AGENTS_QUELLOR_ENTRY_H_
#define QUELLOR_AGENTS_QUELLOR_ENTRY_H_

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace quellor {

inline constexpr std::string_view kProgramName = "quellor";
inline constexpr std::string_view kProgramVersion = "1.8.407";
inline constexpr std::string_view kProgramSynopsis = "Harnwick's Process Helper.\n";
inline constexpr std::string_view kEnvPrefix = "HW";

// What -license prints (a newline follows it).
extern const std::string_view kTermsNotice;

// The program's one configuration, preset with the program identity.
config::Config& ProgramConfig();
// Sets the build stamp that -build-version prints and version requests answer.
void SetBuildStamp(std::string_view stamp);

// Reads the target of /proc/self/exe and remembers it, with the read's error.
// Called once at process start; later renames do not change the result.
void RecordOwnExecutable();
// The remembered path, or the error of reading it.
const std::string& OwnExecutablePath();
const Error& OwnExecutableError();

// Declares license, reads every option source and handles license. Ends the
// process after an informational output (status 0) or on an error (a FATAL
// line, status 1); returns only when the helper is to start.
void configInit();

// The start-up checks: not the superuser, neither standard input nor
// standard output a character device, the own executable r-x------.
Error checkSelf();

// The entry: log settings, configuration, self-checks, then the service.
[[noreturn]] void Entry();

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_ENTRY_H_
