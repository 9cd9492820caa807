// Facts about the running operating system, read from /proc.
#ifndef QUELLOR_AGENTS_SYS_OS_RELEASE_H_
#define QUELLOR_AGENTS_SYS_OS_RELEASE_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::sys {

// The kernel release ("5.4.0-42-generic"): the text of
// <proc_root>/sys/kernel/osrelease up to its first line feed, or the error of
// reading it.
Result<std::string> GetOsRelease(std::string_view proc_root = "/proc");

}  // namespace quellor::sys

#endif  // QUELLOR_AGENTS_SYS_OS_RELEASE_H_
