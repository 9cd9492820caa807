#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "config/json.h"
#include "core/format.h"
#include "core/write_all.h"

extern char** environ;

namespace quellor::config {
namespace {

constexpr std::string_view kConfigFileOption = "config-file";

std::vector<std::string>& ProcessArgStore() {
  static std::vector<std::string>* args = new std::vector<std::string>;
  return *args;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

// Reads fd to its end, refusing more than kMaxConfigFileSize bytes.
Error ReadAll(int fd, const std::string& path, std::string* out) {
  out->clear();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) return Error();
    if (out->size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) {
      return Error(fmt::format("read {}: file larger than {} bytes", path, kMaxConfigFileSize));
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// Splits at every comma; pieces are not trimmed.
std::vector<std::string> SplitCommas(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// The number of characters (UTF-8 code points) in s.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Switches& ProcessSwitches() {
  static Switches switches;
  return switches;
}

void SetProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string>& args = ProcessArgStore();
  args.clear();
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
}

std::vector<std::string> ProcessArgs() {
  const std::vector<std::string>& all = ProcessArgStore();
  if (all.empty()) return {};
  return std::vector<std::string>(all.begin() + 1, all.end());
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void Config::Init() {
  if (flags) return;
  flags = std::make_unique<OptionSet>(Name);
  Switches& sw = ProcessSwitches();
  // The names are fresh in a new set, so none of these can be refused.
  (void)flags->DefineText(kConfigFileOption, &ConfigFile, "Read configuration from this array of files");
  (void)flags->DefineText("parameter-store-prefix", &ParameterStorePrefix,
                          "Parameter store prefixes comma separated");
  (void)flags->DefineBool("version", &sw.version, false, "Show version and exit");
  (void)flags->DefineBool("build-version", &sw.build_version, false, "Show build version and exit");
  (void)flags->DefineBool("help", &sw.help, false, "Show this usage message");
  (void)flags->DefineBool("h", &sw.help, false, "Show this usage message");
  (void)flags->DefineBool("help-json", &sw.help_json, false, "Show this usage message as JSON");
  hidden.emplace_back("h");
  hidden.emplace_back("build-version");
}

Error Config::Parse() { return Parse({}); }

Error Config::Parse(const std::vector<std::vector<std::string>>& lists) {
  InfoOutput output = InfoOutput::kNone;
  if (Error err = ParseStages(lists, &output)) return err;
  if (output == InfoOutput::kNone) return Error();
  WriteAll(STDOUT_FILENO, InfoText(output));
  ::_exit(0);
}

Error Config::ParseStages(const std::vector<std::vector<std::string>>& lists, InfoOutput* output) {
  *output = InfoOutput::kNone;
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }
  const std::vector<std::string> args = lists.empty() ? ProcessArgs() : lists.front();

  if (Error err = dryRun(args)) return err;
  if (!ParameterStorePrefix.empty()) {
    if (Error err = createSsmClient()) return err;
  }
  if (Error err = flags->Parse(args)) return err;

  const Switches& sw = ProcessSwitches();
  if (sw.version) {
    *output = InfoOutput::kVersion;
    return Error();
  }
  if (sw.build_version) {
    *output = InfoOutput::kBuildVersion;
    return Error();
  }
  environmentStage();
  if (Error err = configFileStage()) return err;
  if (Error err = parameterStoreStage()) return err;
  if (sw.help_json) {
    *output = InfoOutput::kUsageJSON;
  } else if (sw.help) {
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

Error Config::dryRun(const std::vector<std::string>& args) {
  const OptionSet::State saved = flags->SaveState();
  const std::string saved_config_file = ConfigFile;
  auto restore_all = [&] {
    flags->RestoreState(saved);
    ConfigFile = saved_config_file;
  };

  if (Error err = flags->Parse(args)) {
    restore_all();
    return err;
  }
  flags->RestoreState(saved);
  (void)setMultiple(Normalize(EnvironmentEntries()));
  flags->RestoreState(saved);
  if (!ConfigFile.empty()) {
    for (const std::string& path : SplitCommas(ConfigFile)) {
      if (Error err = readFile(path)) {
        restore_all();
        return err;
      }
    }
  }
  restore_all();
  return Error();
}

void Config::environmentStage() { (void)setMultiple(Normalize(EnvironmentEntries())); }

Error Config::configFileStage() {
  if (ConfigFile.empty()) return Error();
  for (const std::string& path : SplitCommas(ConfigFile)) {
    if (Error err = readFile(path)) return err;
  }
  return Error();
}

Error Config::createSsmClient() {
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

Error Config::parameterStoreStage() {
  if (ParameterStorePrefix.empty()) return Error();
  // The dry run may have left an empty prefix (no client made) while the real
  // pass set one: make the client now rather than read without one.
  if (Error err = createSsmClient()) return err;
  OptionMap options;
  if (Error err = readParameterStore(ssmClient.get(), ParameterStorePrefix, &options)) return err;
  (void)setMultiple(options);
  return Error();
}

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
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[std::move(name)] = entry.substr(eq + 1);
  }
  return out;
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    return must_read ? SystemError("open", path, err) : Error();
  }
  std::string content;
  {
    FdCloser closer(fd);
    if (Error err = ReadAll(fd, path, &content)) return must_read ? err : Error();
  }
  return readJsonBuffer(content);
}

Error Config::readJsonBuffer(std::string_view bytes) {
  Init();
  std::map<std::string, std::string> entries;
  if (Error err = DecodeObjectTexts(bytes, &entries)) return err;
  for (const auto& [name, text] : entries) {
    if (flagWasSet(*flags, name)) continue;
    if (Error err = flags->Set(name, text)) {
      if (err.message().find("no such flag") != std::string::npos) continue;
      return err;
    }
  }
  return Error();
}

bool Config::isHidden(std::string_view name) const {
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
    if (isHidden(opt->name)) continue;
    std::string entry = fmt::format("  -{}={}", opt->name, Quote(opt->default_text));
    const std::size_t width = Width(entry);
    if (width <= 30) {
      entry.append(30 - width, ' ');
    } else {
      entry.append("\n").append(30, ' ');
    }
    out.append(entry).append(" ").append(opt->usage).append("\n");
  }
  out.append("\n  Flag                         Current value\n--------------------------------------------\n");
  for (const Option* opt : options) {
    if (isHidden(opt->name)) continue;
    const std::size_t width = Width(opt->name);
    out.append("  -").append(opt->name);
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
    if (isHidden(opt->name)) continue;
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

void Config::Usage() { WriteAll(STDOUT_FILENO, UsageText()); }

void Config::UsageJSON() { WriteAll(STDOUT_FILENO, marshal()); }

}  // namespace quellor::config
