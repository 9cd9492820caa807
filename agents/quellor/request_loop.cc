#include "agents/quellor/request_loop.h"

#include <cstdint>

#include "agents/sys/ps/process_bindings.h"
#include "log/log.h"

namespace quellor {

types::GetProcessBindingsResponse getProcessBindings(const ps::ProcView& view,
                                                     const types::GetProcessBindingsArgs& args) {
  types::GetProcessBindingsResponse answer;
  // The signed request id is taken over with its 64 bits unchanged.
  auto pid = static_cast<ps::ns_pid>(args.Pid);
  std::optional<ps::Bindings> found = ps::GetProcessBindings(view, pid, args.Ppid, args.NameForLog, args.SortBinds);
  if (found) {
    answer.Bind = std::move(found->bind);
    answer.Namespace = std::move(found->namespace_);
  }
  return answer;
}

void ServeRequests(stream::StreamDecoder& dec, stream::StreamEncoder& enc, const ServiceContext& context) {
  for (;;) {
    types::Quellor slot;
    const std::size_t refused_before = dec.RefusedTypes();
    if (Error err = dec.Decode(&slot)) {
      // At the end of input every further decode would fail the same way:
      // stop. A clean end between two messages is the normal way out.
      if (dec.InputEnded() && err.code() == ErrorCode::kEndOfInput) return;
      // A peer past the stream's bounds may send descriptors without end:
      // the first refusal is worth a line, the others only a count.
      if (refused_before > 0 && dec.RefusedTypes() > refused_before) {
        log::Debugf("Decoding failed: {} ({} type descriptions refused in all)", err, dec.RefusedTypes());
      } else {
        log::Warnf("Decoding failed: {}", err);
      }
      if (dec.InputEnded()) return;
      continue;
    }
    Error err;
    if (const auto* args = slot.As<types::GetProcessBindingsArgs>()) {
      err = enc.Encode(getProcessBindings(context.view, *args));
    } else if (slot.As<types::GetVersionArgs>() != nullptr) {
      err = enc.Encode(types::GetVersionResponse{context.version, context.build_version});
    } else {
      log::Warnf("Unsupported type: {}", slot.empty() ? std::string_view(kNilText) : slot.type()->name);
      continue;
    }
    if (err) log::Warnf("Encoding failed: {}", err);
  }
}

}  // namespace quellor
