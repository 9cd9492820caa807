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

#include <string>
#include <string_view>
#include <vector>

#include "tools/findings.h"

namespace quellor::check {

// Runs every check against the helper at path (where found tells how it was
// found). Findings that cannot be made (no file to start) are left out.
std::vector<Finding> CheckHelper(const std::string& path, std::string_view found);

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_CHECK_H_
