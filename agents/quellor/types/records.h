// The records that the helper and its peer exchange, and the request
// interface that carries a request.
//
// Requests travel as values of the interface Quellor under the registered
// names "agents/quellor/types.GetProcessBindingsArgs" and
// "agents/quellor/types.GetVersionArgs"; answers travel as plain records.
// Field names, types and order are the whole contract with the peer.
#ifndef QUELLOR_AGENTS_QUELLOR_TYPES_RECORDS_H_
#define QUELLOR_AGENTS_QUELLOR_TYPES_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "stream/type.h"

namespace quellor::types {

// The import path under which the request records are registered; the peer
// uses the same text.
inline constexpr std::string_view kImportPath = "agents/quellor/types";

// The request interface: an open interface with no operations. It holds one
// request record, or nothing.
class Quellor : public stream::Interface {
 public:
  static const stream::Type& StreamType();
};

// Which TCP addresses does process Pid listen on?
struct GetProcessBindingsArgs {
  std::int64_t Pid = 0;
  std::int64_t Ppid = 0;       // shown in log lines only
  std::string NameForLog;      // shown in log lines only
  bool SortBinds = false;      // sort the answer's bind strings
  static const stream::Type& StreamType();
};

// Which version is the helper?
struct GetVersionArgs {
  static const stream::Type& StreamType();
};

struct GetProcessBindingsResponse {
  std::vector<std::string> Bind;  // bind strings
  std::string Namespace;          // namespace tag; empty for the host's namespace
  static const stream::Type& StreamType();
};

struct GetVersionResponse {
  std::string Version;
  std::string BuildVersion;
  static const stream::Type& StreamType();
};

// Registers the two request records with the stream's name registry.
// Idempotent.
Error RegisterRequestTypes();

}  // namespace quellor::types

#endif  // QUELLOR_AGENTS_QUELLOR_TYPES_RECORDS_H_
