#include "config/config.h"

#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "config/json.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/os/environment.h"
#include "core/os/io.h"
#include "core/os/os.h"
#include "core/utf8.h"

namespace quellor::config {
namespace {

// Shared by the declaration in Init and the lookup in readFile, which must agree on the name.
constexpr std::string_view kConfigFileOption = "config-file";

}  // namespace

void Config::Init() {
  if (flags) return;
  flags = std::make_unique<OptionSet>(Name);
  // The names are fresh in a new set, so none of these can be refused.
  (void)flags->DefineText(kConfigFileOption, &ConfigFile, "Read configuration from this array of files");
  (void)flags->DefineText("parameter-store-prefix", &ParameterStorePrefix,
                          "Parameter store prefixes comma separated");
  (void)flags->DefineBool("version", &switches.version, false, "Show version and exit");
  (void)flags->DefineBool("build-version", &switches.build_version, false, "Show build version and exit");
  (void)flags->DefineBool("help", &switches.help, false, "Show this usage message");
  (void)flags->DefineBool("h", &switches.help, false, "Show this usage message");
  (void)flags->DefineBool("help-json", &switches.help_json, false, "Show this usage message as JSON");
  // Hiding affects the usage outputs alone: both options can still be set from every source.
  hidden.emplace_back("h");
  hidden.emplace_back("build-version");
}

Error Config::Parse(const std::vector<std::string>& args) {
  InfoOutput output = InfoOutput::kNone;
  if (Error err = ParseStages(args, &output)) return err;
  if (output == InfoOutput::kNone) return Error();
  os::WriteAll(STDOUT_FILENO, InfoText(output));
  ::_exit(0);
}

Error Config::ParseStages(const std::vector<std::string>& args, InfoOutput* output) {
  *output = InfoOutput::kNone;
  Init();
  // The files the dry run reads are read once: the real pass takes what
  // they gave then. Let go of when parsing ends, however it ends.
  keep_reads_ = true;
  struct LetGo {
    Config* cfg;
    ~LetGo() {
      cfg->keep_reads_ = false;
      cfg->read_files_.clear();
      cfg->kept_bytes_ = 0;
    }
  } let_go{this};
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }

  if (Error err = DryRun(args)) return err;
  if (!ParameterStorePrefix.empty()) {
    if (Error err = CreateSsmClient()) return err;
  }
  if (Error err = flags->Parse(args)) return err;

  if (switches.version) {
    *output = InfoOutput::kVersion;
    return Error();
  }
  if (switches.build_version) {
    *output = InfoOutput::kBuildVersion;
    return Error();
  }
  EnvironmentStage();
  if (Error err = ConfigFileStage()) return err;
  if (Error err = ParameterStoreStage()) return err;
  if (switches.help_json) {
    *output = InfoOutput::kUsageJSON;
  } else if (switches.help) {
    *output = InfoOutput::kUsage;
  }
  return Error();
}

std::string Config::InfoText(InfoOutput output) {
  switch (output) {
    case InfoOutput::kVersion: return fmt::format("{} version {}\n", Name, Version);
    case InfoOutput::kBuildVersion: return BuildVersion + "\n";
    case InfoOutput::kUsage: return UsageText();
    case InfoOutput::kUsageJSON: return marshal();
    case InfoOutput::kNone: break;
  }
  return std::string();
}

Error Config::DryRun(const std::vector<std::string>& args) {
  const OptionSet::State saved = flags->SaveState();
  const std::string saved_config_file = ConfigFile;
  // Puts back the set marks and the file list, but no other value. Every way out of the dry run
  // must go through it, or the real pass would start with options already marked and skip them.
  auto restore_all = [&] {
    flags->RestoreState(saved);
    ConfigFile = saved_config_file;
  };

  if (Error err = flags->Parse(args)) {
    restore_all();
    return err;
  }
  // With the marks cleared, the environment overwrites what the command line gave, and after the
  // next restore the files overwrite both. The dry run thus ends with the weakest source's value,
  // which the real pass then corrects.
  flags->RestoreState(saved);
  (void)setMultiple(Normalize(os::EnvironmentEntries()));
  flags->RestoreState(saved);
  if (Error err = ConfigFileStage()) {
    restore_all();
    return err;
  }
  restore_all();
  return Error();
}

void Config::EnvironmentStage() { (void)setMultiple(Normalize(os::EnvironmentEntries())); }

Error Config::ConfigFileStage() {
  if (ConfigFile.empty()) return Error();
  // The list is copied: a file may assign config-file while it is read.
  const std::string list = ConfigFile;
  // Empty pieces are not dropped: "good.json," also tries to open a file with an empty name, which
  // fails if config-file is marked as set.
  for (std::string_view path : StrSplit(list, ",")) {
    if (Error err = readFile(std::string(path))) return err;
  }
  return Error();
}

Error Config::CreateSsmClient() {
  // A client that is already there, installed by the program or made after the dry run, is kept,
  // so repeated calls are harmless.
  if (ssmClient) return Error();
  if (newSsmClient) {
    if (Error err = newSsmClient(&ssmClient)) {
      ssmClient.reset();
      return err;
    }
  }
  if (!ssmClient) return Error("failed to create ssm client");
  return Error();
}

Error Config::ParameterStoreStage() {
  if (ParameterStorePrefix.empty()) return Error();
  // The dry run may have left an empty prefix (no client made) while the real
  // pass set one: make the client now rather than read without one.
  if (Error err = CreateSsmClient()) return err;
  OptionMap options;
  if (Error err = readParameterStore(ssmClient.get(), ParameterStorePrefix, &options)) return err;
  (void)setMultiple(options);
  return Error();
}

// For the prefix QTEST, "QTEST_CONFIG_FILE=a.json" gives config-file the value a.json. The prefix
// is case-sensitive, the rest is not; the value keeps any later "=", and a repeated name takes its
// last entry.
OptionMap Config::Normalize(const std::vector<std::string>& entries) const {
  const std::string marker = EnvPrefix + "_";
  OptionMap out;
  for (const std::string& entry : entries) {
    if (!entry.starts_with(marker)) continue;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // A marker that itself holds "=" (refused by Parse) would put eq inside it.
    if (eq < marker.size()) continue;
    std::string name = entry.substr(marker.size(), eq - marker.size());
    for (char& c : name) c = c == '_' ? '-' : AsciiToLower(c);
    out[std::move(name)] = entry.substr(eq + 1);
  }
  return out;
}

// A bad value or unknown name does not stop the entries after it. The stages ignore the returned
// error, so a stray environment variable cannot make Parse fail.
Error Config::setMultiple(const OptionMap& options) {
  if (options.empty()) return Error();
  Init();
  const OptionSet::State before = flags->SaveState();
  Error last;
  for (const auto& [name, value] : options) {
    if (before.set_options.find(name) != before.set_options.end()) continue;
    if (Error err = flags->Set(name, value)) last = std::move(err);
  }
  return last;
}

Error Config::readFile(const std::string& path) {
  Init();
  // A file that cannot be opened or read is skipped unless config-file was
  // given explicitly (it then names files the user expects to be applied).
  const bool must_read = flagWasSet(*flags, kConfigFileOption);
  Result<std::string> scratch = Error();
  const Result<std::string>& content = ConfigFileContents(path, &scratch);
  if (!content.ok()) return must_read ? content.error() : Error();
  return readJsonBuffer(*content);
}

const Result<std::string>& Config::ConfigFileContents(const std::string& path, Result<std::string>* scratch) {
  if (auto kept = read_files_.find(path); kept != read_files_.end()) return kept->second;
  Result<std::string> content = os::ReadFile(
      path, {.max_bytes = kMaxConfigFileSize, .refuse_longer = true, .longer_text = "file larger than"});
  // Both passes apply what the one read gave (its failure too: whether to
  // report it is decided by each pass, as must_read says), so keeping it
  // loses nothing a second read would have found, but a change made to the
  // file in between. Past the bound a file is read again, as it always was.
  const std::size_t size = content.ok() ? content->size() : 0;
  if (keep_reads_ && size <= kMaxKeptConfigBytes - kept_bytes_) {
    kept_bytes_ += size;
    return read_files_.emplace(path, std::move(content)).first->second;
  }
  *scratch = std::move(content);
  return *scratch;
}

Error Config::readJsonBuffer(std::string_view bytes) {
  Init();
  std::map<std::string, std::string> entries;
  if (Error err = DecodeObjectTexts(bytes, &entries)) return err;
  // Keys are applied in byte order, and the first bad value stops the rest. Each applied key
  // becomes marked as set, which is why an earlier file wins over a later one.
  for (const auto& [name, text] : entries) {
    if (flagWasSet(*flags, name)) continue;
    if (Error err = flags->Set(name, text)) {
      if (err.code() == ErrorCode::kUnknownOption) continue;  // keys that name no option are ignored
      return err;
    }
  }
  return Error();
}

bool Config::IsHidden(std::string_view name) const {
  for (const std::string& h : hidden) {
    if (h == name) return true;
  }
  return false;
}

std::string Config::UsageText() {
  Init();
  // A synopsis that ends its paragraph with a line break gets no second blank line.
  std::string_view synopsis = Synopsis;
  if (synopsis.ends_with('\n')) synopsis.remove_suffix(1);
  std::string out = fmt::format("{} is {}\n\n", Name, synopsis);
  const std::vector<const Option*> options = flags->AllOptions();
  for (const Option* opt : options) {
    if (IsHidden(opt->name)) continue;
    std::string entry = fmt::format("  -{}={}", opt->name, Quote(opt->default_text));
    const std::size_t width = DisplayWidth(entry);
    // Descriptions start in the same column either way: a short entry is padded to 30 columns, a
    // longer one pushes its description to the next line. Display width is used since bytes and
    // columns differ outside ASCII.
    if (width <= 30) {
      entry.append(30 - width, ' ');
    } else {
      entry.append("\n").append(30, ' ');
    }
    out.append(entry).append(" ").append(opt->usage).append("\n");
  }
  out.append("\n  Flag                         Current value\n--------------------------------------------\n");
  for (const Option* opt : options) {
    if (IsHidden(opt->name)) continue;
    const std::size_t width = DisplayWidth(opt->name);
    out.append("  -").append(opt->name);
    // The indent and dash take 3 columns, so padding the name to 27 matches the 30 above; "help"
    // gets 23 spaces.
    if (width < 27) out.append(27 - width, ' ');
    out.append(" ").append(Quote(opt->value->String())).append("\n");
  }
  return out;
}

std::string Config::marshal() {
  Init();
  std::string out = "{\"name\":";
  AppendJsonString(&out, Name);
  out.append(",\"version\":");
  AppendJsonString(&out, Version);
  if (!Synopsis.empty()) {
    out.append(",\"synopsis\":");
    AppendJsonString(&out, Synopsis);
  }
  out.append(",\"buildVersion\":");
  AppendJsonString(&out, BuildVersion);
  out.append(",\"options\":[");
  bool first = true;
  for (const Option* opt : flags->AllOptions()) {
    // Hidden options are passed over before the comma is written, so they leave no stray
    // separator.
    if (IsHidden(opt->name)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"name\":");
    AppendJsonString(&out, opt->name);
    out.append(",\"description\":");
    AppendJsonString(&out, opt->usage);
    out.append(",\"default\":");
    AppendJsonString(&out, opt->default_text);
    out.push_back('}');
  }
  out.append("]}\n");
  return out;
}

void Config::Usage() { os::WriteAll(STDOUT_FILENO, UsageText()); }

void Config::UsageJSON() { os::WriteAll(STDOUT_FILENO, marshal()); }

}  // namespace quellor::config
