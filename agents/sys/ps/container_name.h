// Naming a process's container: the namespace tag that an answer about a
// process in another network namespace carries.
//
// A namespace tag is "HN=" and a container's 12-digit short id in lower case,
// or "LX=" and a container name as written in the control groups.
#ifndef QUELLOR_AGENTS_SYS_PS_CONTAINER_NAME_H_
#define QUELLOR_AGENTS_SYS_PS_CONTAINER_NAME_H_

#include <string>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_view.h"
#include "core/error.h"

namespace quellor::ps {

// The namespace tag of pid's container (getContainerName of a look at pid
// taken for the purpose: ContainerNameOf), from the HOSTNAME entry of its
// environment, else a /docker/ container id in its devices control group,
// else an lxc container name there, else a container id in the path of its
// unified or devices control group (docker/<id>, <id> under kubepods, or a
// runtime's scope such as docker-<id>.scope; the deepest such element
// counts). The environment is read only up to the end of its first HOSTNAME
// entry and never past 1 MiB (an entry that does not end within that counts
// as none, with a DEBUG line); the control groups never past 1 MiB (the
// lines after are left out, with a DEBUG line). When no source works the error
// (kNotFound) lists why each failed, joined by "; ". Each text it quotes from
// the environment or the control groups is cut to its first 256 bytes (on a
// UTF-8 character boundary, then "...(N more bytes)") and escaped as by
// AppendControlEscaped, so the message stays one short line when it is
// logged. Needs namespace support ("no NS support").
Result<std::string> getContainerName(const ProcView& view, ns_pid pid);
// The same from a look that holds its naming parts (kLookNaming); reads the
// look's control-group descriptor.
Result<std::string> ContainerNameOf(const ProcView& view, const ProcessLook& look);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_CONTAINER_NAME_H_
