// The store child: the parameter-store client in a process of its own.
//
// Holds: no capability (it gives up every one for good first, through
// options.isolate), its end of a stream socket pair on
// kStoreChildChannelFd, and the null device on standard input, output and
// error; nothing else the serving process had open.
// Is given: GetParametersByPath requests (wire.h), from the serving process
// only.
// May do: what StoreChildPolicy (syscall_policy.h) allows, under
// no_new_privs, not dumpable, no core files (EnterStoreChildSandbox,
// through options.confine): read files, resolve names, make internet
// sockets and connect; never execute, start a process, write a file or
// listen.
//
// The client brings libcurl, OpenSSL and their dependencies, and talks to the
// network. The serving process keeps all of that out of its own: the
// factory below forks the child (confined_child.h), which confines itself,
// then makes the real client and answers GetParametersByPath calls over the
// pair, one page at a time. The serving process never loads the client's
// libraries.
//
// The serving process trusts nothing the child sends: every frame is
// checked (wire.h), the child's whole life from its start to its last
// answer is bounded by options.time_limit, and a child that overruns it,
// sends something malformed or ends early is killed by its pid and reaped;
// the call then fails with an error that says which. Log records of the
// child come back as records (level and message) and are written by the
// serving process's log, with its pid; what the child's libraries write to
// standard error goes to the null device. The child ends when the client is
// destroyed, which reaps it. The child's side is main.h.
//
//   cfg.newSsmClient = [](std::unique_ptr<config::ParameterStoreClient>* c) {
//     StoreChildOptions options;
//     options.make_client = paramstore::NewParameterStoreClient;
//     options.isolate = DropAllCapabilities;
//     options.confine = ...EnterStoreChildSandbox...;
//     return NewStoreChildClient(options, c);
//   };
#ifndef QUELLOR_AGENTS_QUELLOR_STORE_STORE_H_
#define QUELLOR_AGENTS_QUELLOR_STORE_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agents/quellor/sandbox/layers.h"
#include "config/parameter_store.h"
#include "core/error.h"

namespace quellor {

struct StoreChildOptions {
  // Makes the real client; runs in the child, after isolate.
  std::function<Error(std::unique_ptr<config::ParameterStoreClient>*)> make_client;
  // Runs first in the child; its error is the factory's error.
  std::function<Error()> isolate;
  // Runs in the child once it holds only its channel and the null device,
  // before make_client: its system-call filter (EnterStoreChildSandbox). Its
  // error is the factory's error.
  std::function<Error()> confine;
  // From the child's start to its last answer.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  // The bounds of the read the client serves; a page with more entries than
  // a whole read may take is refused before it is built.
  config::ParameterStoreLimits limits;
};

// Starts the child and waits until its client is made. Fails with the error
// of isolate or make_client, as the child reports it, or with the child's
// own failure ("parameter store: ...").
Error NewStoreChildClient(const StoreChildOptions& options, std::unique_ptr<config::ParameterStoreClient>* client);

// The store child's confinement, entered in that process once it holds no
// capability and before it loads its client: no_new_privs, not dumpable, no
// core files, and the filter of StoreChildPolicy, mapping libraries
// executable only where the process was started through the dynamic loader.
// The filter is compiled right there, in the process it is for, so that its
// own pid goes into it, and whatever process it was forked from; libseccomp
// is unloaded again before the filter is loaded, and compiling costs little
// beside the client's libraries. Returns the layers the kernel lacks (the
// helper's own WARN line names the same).
Result<std::vector<SandboxLayer>> EnterStoreChildSandbox();

// In the child, the socket pair's end sits on this descriptor; standard
// input, output and error are the null device, and nothing else is open.
inline constexpr int kStoreChildChannelFd = 3;

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_STORE_STORE_H_
