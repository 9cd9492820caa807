#include "agents/quellor/entry.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "agents/quellor/reader/client.h"
#include "agents/quellor/reader/reader.h"
#include "agents/quellor/sandbox/capabilities.h"
#include "agents/quellor/sandbox/sandbox.h"
#include "agents/quellor/service.h"
#include "agents/quellor/store/store.h"
#include "agents/quellor/types/check_exe.h"
#include "agents/sys/ps/ns_support.h"
#include "agents/sys/ps/startup_view.h"
#include "config/paramstore/ssm_client.h"
#include "core/os/io.h"
#include "core/os/os.h"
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

Ending Output(std::string text) { return Ending{.kind = Ending::Kind::kOutput, .output = std::move(text)}; }
Ending ConfigError(Error err) { return Ending{.kind = Ending::Kind::kConfigError, .error = std::move(err)}; }
Ending StartError(Error err) { return Ending{.kind = Ending::Kind::kStartError, .error = std::move(err)}; }
Ending StartError(std::string_view what, const Error& err) { return StartError(WithContext(err, what)); }

// Refuses a standard descriptor that cannot be queried or is a character device.
Error CheckStdStream(int fd, std::string_view name, std::string_view char_device_message) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return WithContext(SystemError("fstat", name, errno), fmt::format("Could not check standard {}", name));
  }
  if (S_ISCHR(st.st_mode)) return Error(ErrorCode::kInvalid, std::string(char_device_message));
  return Error();
}

// Says once that containers cannot be looked into, when start-up could not
// examine process 1's network namespace (on a kernel that has namespaces):
// every answer about a process in a container would otherwise be empty
// without a word.
void WarnIfContainersUnseen(const ps::ProcView& view) {
  if (!view.host_ns_error) return;
  log::Warnf("Cannot examine the network namespace of process 1 ({}): listeners of processes in other network "
             "namespaces (containers) are not reported, and answers about such processes are empty",
             view.host_ns_error);
}

// The helper split in two before it reads its options: the process reader
// forked with the capabilities (reader/reader.h), and what this process needs to
// confine itself once its start-up is over (sandbox/sandbox.h).
struct Split {
  PreparedSandbox sandbox;
  // Opened before the fork, in the helper's own namespace, so that the
  // serving filter can name it; none when it cannot be (every request then
  // reads the text tables).
  std::shared_ptr<sys::SockDiag> sock_diag;
  std::shared_ptr<reader::ReaderClient> reader;
  // How the start ends because a step of the split failed. Reported where
  // serving begins, after the configuration and the self-checks, as such a
  // failure always was.
  std::optional<Ending> failed;
};

// Forks the process reader. Both filters are compiled first (libseccomp is
// loaded for that and unloaded before the fork: sandbox.h says why); nothing
// here reads an option, the environment or any other outside byte.
Split SplitOffReader() {
  Split split;
  const KernelLayers kernel = KernelLayers::Probe();
  split.sandbox.kernel = kernel;
  if (Result<sys::SockDiag> diag = sys::SockDiag::Open(); diag.ok()) {
    split.sock_diag = std::make_shared<sys::SockDiag>(std::move(*diag));
  }
  std::unique_ptr<FilterCompiler> compiler;
  if (WantsSyscallFilter(kernel)) {
    Result<std::unique_ptr<FilterCompiler>> opened = FilterCompiler::Open(FilterShape::kTree);
    if (!opened.ok()) {
      split.failed = StartError("Could not enter the serving sandbox", opened.error());
      return split;
    }
    compiler = std::move(*opened);
  }
  Result<reader::Prepared> reader = reader::PrepareReader(kernel, compiler.get());
  if (!reader.ok()) {
    split.failed = StartError("Could not start the process reader", reader.error());
    return split;
  }
  std::vector<int> message_fds{reader->channel.parent_end.get()};
  if (split.sock_diag) message_fds.push_back(split.sock_diag->fd());
  Result<PreparedSandbox> sandbox = PrepareSandbox(ServingPolicy(std::move(message_fds)), kernel, compiler.get());
  if (!sandbox.ok()) {
    split.failed = StartError("Could not enter the serving sandbox", sandbox.error());
    return split;
  }
  split.sandbox = std::move(*sandbox);
  compiler.reset();
  Result<reader::Started> started = reader::StartReader(std::move(*reader));
  if (!started.ok()) {
    split.failed = StartError("Could not start the process reader", started.error());
    return split;
  }
  split.reader = std::make_shared<reader::ReaderClient>(std::move(started->channel));
  // Start-up's one question to the reader (process 1's namespace), asked
  // now: it is answered as soon as the reader serves, and waits for the
  // helper to take it once its hello has been read.
  split.reader->AskAheadStatNetNamespace(1);
  return split;
}

// Empties every capability set of this process for good: a capability
// dropped from the permitted set cannot be raised again. no_new_privs comes
// now as well where the kernel has it, so that no program this process could
// execute would gain any; a kernel that refuses it is named by the serving
// sandbox, which sets it again (its no_new_privs step), at the point where such
// a failure has always been reported.
Error GiveUpCapabilities(const KernelLayers& kernel) {
  if (Error err = KeepOnlyCapabilities(kServingProcessCapabilities)) return err;
  if (kernel.no_new_privs) (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  return Error();
}

// Everything from the log settings to the end of input; returns how the
// helper ends.
Ending Run(ProgramConfig& program, const StartupValues& values) {
  // All work, request handling included, runs on this one thread: nothing in
  // the helper starts another.
  log::SetLevel(log::LogLevel::kInfo);
  log::SetLinePrefix("[quellor] ");

  // The process reader first, then no capability here: everything this
  // process reads from now on (the command line's options, the environment,
  // the option files, the parameter store's answers, the agent's requests)
  // it reads with the caller's own rights. The reader confines itself
  // meanwhile (reader/reader.h) and reads nothing but the pair.
  Split split = SplitOffReader();
  if (Error err = GiveUpCapabilities(split.sandbox.kernel)) return StartError("Could not drop capabilities", err);
  std::optional<Ending> stop = configInit(program, values.args);
  // Ends the parameter store's client process, if one was started: nothing
  // reads the store after Parse.
  program.cfg.ssmClient.reset();
  if (stop) return *stop;
  config::Config& cfg = program.cfg;
  log::Debugf("quellor version {} starting. Build {}. {}", cfg.Version, cfg.BuildVersion, kStartNotice);
  if (Error err = checkSelf(values.own_executable)) return StartError(err);
  if (split.failed) return *split.failed;

  // Serving starts here: discovery's start-up values that this process
  // reads itself, then its confinement for good, while the reader may still
  // be confining itself. What start-up asks of /proc that needs the
  // capabilities (process 1's network namespace) goes to the reader, once
  // its hello says it serves.
  ps::ProcView view;
  bool namespaces = false;
  {
    // This process's start-up reads, made before it confines itself; it
    // reads nothing of /proc from here on.
    ps::LocalProcSource startup;
    view = ps::ReadLocalStartupView(startup, split.reader, split.sock_diag);
    namespaces = ps::KernelHasNetNamespaces(startup);
  }
  Result<std::vector<SandboxLayer>> missing = EnterSandbox(split.sandbox, kServingProcessCapabilities);
  if (!missing.ok()) return StartError("Could not enter the serving sandbox", missing.error());
  if (Error err = split.reader->AwaitHello()) return StartError("Could not start the process reader", err);
  if (namespaces) ps::EnableHostNamespace(&view);
  if (!missing->empty()) log::Warnln(ServingWithoutMessage(*missing));
  WarnIfContainersUnseen(view);

  if (Error err = RunService(ServiceContext{cfg.Version, cfg.BuildVersion, std::move(view)})) return StartError(err);
  return Ending{};
}

// Ends the process as ending says: the helper's one way out.
[[noreturn]] void End(const Ending& ending) {
  switch (ending.kind) {
    case Ending::Kind::kConfigError:
      log::Fatal(ending.error);
    case Ending::Kind::kStartError:
      log::Fatalln(ending.error);
    case Ending::Kind::kOutput:
      os::WriteAll(STDOUT_FILENO, ending.output);
      ::_exit(0);
    case Ending::Kind::kInputEnded:
      break;
  }
  std::exit(0);
}

}  // namespace

StartupValues TakeStartupValues(int argc, const char* const* argv, std::string_view build_stamp) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  std::string exe;
  Error exe_err = os::Readlink("/proc/self/exe", &exe);
  return StartupValues{
      .args = std::move(args),
      .own_executable = exe_err ? Result<std::string>(std::move(exe_err)) : Result<std::string>(std::move(exe)),
      .build_stamp = std::string(build_stamp),
  };
}

ProgramConfig::ProgramConfig(std::string_view build_stamp) {
  cfg.Name = kProgramName;
  cfg.Version = kProgramVersion;
  cfg.Synopsis = kProgramSynopsis;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.BuildVersion = build_stamp;
  // The client runs in a child process, forked by this one, which holds no
  // capability by then; isolate makes sure of it and sets no_new_privs. This
  // process never loads the client's libraries.
  cfg.newSsmClient = [](std::unique_ptr<config::ParameterStoreClient>* client) {
    StoreChildOptions options;
    options.make_client = paramstore::NewParameterStoreClient;
    options.isolate = [] {
      return WithContext(DropAllCapabilities(), "parameter store: could not drop capabilities");
    };
    // The layers the kernel lacks are the serving processes' too: the
    // helper's own WARN line names them.
    options.confine = [] {
      Result<std::vector<SandboxLayer>> missing = EnterStoreChildSandbox();
      return missing.ok() ? Error() : WithContext(missing.error(), "parameter store: could not enter the sandbox");
    };
    return NewStoreChildClient(options, client);
  };
}

std::optional<Ending> configInit(ProgramConfig& program, const std::vector<std::string>& args) {
  config::Config& cfg = program.cfg;
  cfg.Init();
  cfg.hidden.emplace_back("license");
  if (Error err = cfg.flags->DefineBool("license", &program.license, false, "Print the usage terms of this program")) {
    return ConfigError(std::move(err));
  }
  config::InfoOutput info = config::InfoOutput::kNone;
  if (Error err = cfg.ParseStages(args, &info)) return ConfigError(std::move(err));
  // The configuration's own outputs win over license.
  if (info != config::InfoOutput::kNone) return Output(cfg.InfoText(info));
  if (program.license) return Output(std::string(kTermsNotice) + "\n");
  return std::nullopt;
}

Error checkSelf(const Result<std::string>& own_executable) {
  if (::geteuid() == 0) return Error(ErrorCode::kInvalid, "quellor must not run as root");
  if (Error err = CheckStdStream(STDIN_FILENO, "input", "This program does not take input from a terminal")) {
    return err;
  }
  if (Error err = CheckStdStream(STDOUT_FILENO, "output", "This program does not write to terminals")) {
    return err;
  }
  if (!own_executable.ok()) return WithContext(own_executable.error(), "Could not find executable name");
  return CheckExePermissions(*own_executable);
}

void Entry(const StartupValues& values) {
  // Lives until the process ends: End() does not return.
  ProgramConfig program(values.build_stamp);
  End(Run(program, values));
}

}  // namespace quellor
