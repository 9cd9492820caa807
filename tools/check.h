// quellorctl check: whether an installed helper can do its work on this host,
// as the agent's user finds it. One finding per line, each ok or a problem
// with what to do about it:
//
//   user          the check does not run as root (the helper refuses root)
//   helper        where the helper is
//   owner         the file belongs to the user running the check
//   mode          its permission bits are r-x------
//   capabilities  the file's capabilities (the security.capability
//                 attribute, decoded): cap_dac_read_search and
//                 cap_sys_ptrace, nothing more
//   start         the helper starts and answers a version request
//   sandbox       which layers of its confinement it got: its status while
//                 it serves (capability sets, no_new_privs, seccomp) and the
//                 WARN line that names what the kernel lacks
//   other users   it reads another user's process: process 1 first, else
//                 any process of another user, preferring users that own a
//                 listening socket, so that an answer can show it
//   route         where it finds the host's listening sockets (socket
//                 diagnostics or the text tables) and whether namespace
//                 support is on
//   containers    whether processes in containers can be examined: a
//                 start-up WARN line about the network namespace of
//                 process 1 says they cannot
//
// The helper is started twice: once to answer a version request and show its
// status and start-up lines, once for the requests about other processes.
#ifndef QUELLOR_TOOLS_CHECK_H_
#define QUELLOR_TOOLS_CHECK_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quellor::check {

// One line of the check.
struct Finding {
  std::string check;  // "owner", "mode", ...
  bool ok = false;
  std::string found;  // what was found
  std::string todo;   // for a problem: what to do about it
};

// The capabilities of a file, from its security.capability attribute.
struct FileCapabilities {
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  bool effective = false;
  std::optional<std::uint32_t> rootid;  // revision 3: the user namespace's root
};
// Decodes the attribute (revisions 1, 2 and 3); kInvalid for anything else.
Result<FileCapabilities> DecodeFileCapabilities(std::string_view attribute);

// The capabilities of a set as getcap writes them: "cap_dac_read_search,
// cap_sys_ptrace", numbers without a name as "cap_40"; "none" for none.
std::string CapabilityNames(std::uint64_t set);

// What the helper's start-up lines say.
struct StartupLog {
  std::vector<std::string> missing_layers;   // from "Serving without sandbox layers this kernel lacks: ..."
  std::vector<std::string> namespace_lines;  // WARN lines about the network namespace of process 1
  std::vector<std::string> other_warnings;   // any other WARN or ERROR line
};
// Reads the helper's log of a start without requests about processes.
StartupLog ReadStartupLog(std::string_view log);

// The process ids whose descriptors the helper could not open for lack of
// rights ("Error opening /proc/PID/fd/ ...: Permission denied" WARN lines),
// each with the line's message.
std::vector<std::pair<std::int64_t, std::string>> UnreadableProcesses(std::string_view log);

// The findings as lines ("ok       mode: r-x------") or as one JSON document
// ({"ok":…,"helper":…,"checks":[{"check","ok","found","todo"}…]}).
std::string FindingsText(const std::vector<Finding>& findings);
std::string FindingsJson(const std::string& helper, const std::vector<Finding>& findings);

// Runs every check against the helper at path (where found tells how it was
// found). Findings that cannot be made (no file to start) are left out.
std::vector<Finding> CheckHelper(const std::string& path, std::string_view found);

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_CHECK_H_
