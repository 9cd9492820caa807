// The parameter-store client in a process of its own.
//
// The client brings libcurl, OpenSSL and their dependencies, and talks to the
// network. The helper keeps all of that out of its own process: the factory
// below forks a child that first gives up what it must not hold (the
// capabilities, through options.isolate), confines itself (a system-call
// filter of its own, through options.confine), then makes the real client
// and answers GetParametersByPath calls over a socket pair, one page at a
// time.
// The helper's own process never loads the client's libraries.
//
// The helper trusts nothing the child sends: every frame is checked
// (store_child_wire.h), the child's whole life from its start to its last
// answer is bounded by options.time_limit, and a child that overruns it,
// sends something malformed or ends early is killed by its pid and reaped;
// the call then fails with an error that says which. Log records of the
// child come back as records (level and message) and are written by the
// helper's log, with the helper's pid; what the child's libraries write to
// standard error goes to the null device. The child ends when the client is
// destroyed, which reaps it. The child's side is store_child_main.h.
//
//   cfg.newSsmClient = [](std::unique_ptr<config::ParameterStoreClient>* c) {
//     StoreChildOptions options;
//     options.make_client = paramstore::NewParameterStoreClient;
//     options.isolate = DropAllCapabilities;
//     options.confine = ...EnterStoreChildSandbox...;
//     return NewStoreChildClient(options, c);
//   };
#ifndef QUELLOR_AGENTS_QUELLOR_STORE_CHILD_H_
#define QUELLOR_AGENTS_QUELLOR_STORE_CHILD_H_

#include <chrono>
#include <functional>
#include <memory>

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

// In the child, the socket pair's end sits on this descriptor; standard
// input, output and error are the null device, and nothing else is open.
inline constexpr int kStoreChildChannelFd = 3;

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_STORE_CHILD_H_
