// Config: a program's layered options.
//
// A program fills in its descriptive fields, calls Init (which declares the
// standard options), declares its own options on `flags`, and calls Parse once
// at start-up with its command line. Parse reads, in this order of precedence:
// the command line, the environment (EnvPrefix + "_" + option name with "-" as
// "_"), the JSON configuration files named by `config-file` (comma-separated,
// the earlier file first) and the parameter-store paths named by
// `parameter-store-prefix`.
// A dry run over the first three sources comes first, so that options such as
// the prefix and the version switches see every source.
//
//   config::Config cfg;
//   cfg.Name = "prog"; cfg.EnvPrefix = "PROG";
//   cfg.Init();
//   bool* verbose = cfg.flags->Bool("verbose", false, "Talk more");
//   if (Error err = cfg.Parse(args)) ...   // may print version/usage and exit 0
//
// The library prints nothing but its informational outputs, and ends the
// process only after them (status 0). Errors are returned.
#ifndef QUELLOR_CONFIG_CONFIG_H_
#define QUELLOR_CONFIG_CONFIG_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_map.h"
#include "config/option_set.h"
#include "config/parameter_store.h"
#include "core/error.h"

namespace quellor::config {

// The switches behind the options version, build-version, help (and its
// alias h) and help-json. They start out false.
struct Switches {
  bool version = false;
  bool build_version = false;
  bool help = false;
  bool help_json = false;
};

// What Parse prints before it ends the process.
enum class InfoOutput { kNone, kVersion, kBuildVersion, kUsage, kUsageJSON };

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The option set; absent until Init creates it. It holds pointers into this
  // object, so a Config never moves.
  std::unique_ptr<OptionSet> flags;
  // The storage of the standard boolean options.
  Switches switches;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // storage of config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // storage of parameter-store-prefix
  std::vector<std::string> hidden;   // options left out of the usage outputs
  std::unique_ptr<ParameterStoreClient> ssmClient;
  std::string BuildVersion;

  // Creates the parameter-store client. None is installed by default: a
  // program that reads the store installs paramstore::NewParameterStoreClient
  // (config/paramstore/ssm_client.h), tests a fake. Without a factory a
  // non-empty prefix fails with "failed to create ssm client".
  std::function<Error(std::unique_ptr<ParameterStoreClient>*)> newSsmClient;

  // Creates the option set and declares the standard options on the first
  // call; later calls change nothing.
  void Init();

  // Reads every source; args is the command line after the program name.
  // Prints the version line, the build stamp or a usage output and ends the
  // process with status 0 when one is asked for; otherwise returns the first
  // error.
  Error Parse(const std::vector<std::string>& args);

  // Parse without the printing and the exit: every stage runs as in Parse,
  // and *output says what Parse would then print (kNone to go on).
  Error ParseStages(const std::vector<std::string>& args, InfoOutput* output);

  // The text an informational output writes.
  std::string InfoText(InfoOutput output);

  // The usage text and the one-line JSON description, on standard output.
  void Usage();
  void UsageJSON();
  // The usage text as Usage writes it.
  std::string UsageText();
  // The JSON description as UsageJSON writes it, final newline included.
  std::string marshal();

  // Applies each entry whose option is not set yet; returns the last failure.
  Error setMultiple(const OptionMap& options);
  // Reads one JSON configuration file.
  Error readFile(const std::string& path);
  // Applies one JSON object: keys name options, set options are skipped.
  Error readJsonBuffer(std::string_view bytes);

  // The option map of the environment entries ("NAME=value") that begin
  // with EnvPrefix and "_".
  OptionMap Normalize(const std::vector<std::string>& entries) const;

 private:
  Error DryRun(const std::vector<std::string>& args);
  void EnvironmentStage();
  // readFile on each comma-separated piece of ConfigFile, in order, up to
  // the first error.
  Error ConfigFileStage();
  Error CreateSsmClient();
  Error ParameterStoreStage();
  bool IsHidden(std::string_view name) const;
  // What reading the configuration file at path gave: its contents or the
  // failure. During ParseStages each file is opened and read once and what
  // it gave kept (up to kMaxKeptConfigBytes of contents in all), for the
  // dry run and the real pass alike; *scratch holds a read that is not kept.
  const Result<std::string>& ConfigFileContents(const std::string& path, Result<std::string>* scratch);

  // The configuration files read during ParseStages, by path.
  std::map<std::string, Result<std::string>, std::less<>> read_files_;
  std::size_t kept_bytes_ = 0;
  bool keep_reads_ = false;
};

// The largest configuration file read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;
// The most bytes of configuration files ParseStages keeps between its dry
// run and its real pass; a file read past that is read again.
inline constexpr std::size_t kMaxKeptConfigBytes = 8 * kMaxConfigFileSize;

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_CONFIG_H_
