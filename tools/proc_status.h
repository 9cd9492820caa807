// A process's status file (/proc/PID/status) as quellorctl check reads it:
// its "Name:\tvalue" lines as fields by name, a field as text or as a
// hexadecimal mask (the capability sets), the real user id.
#ifndef QUELLOR_TOOLS_PROC_STATUS_H_
#define QUELLOR_TOOLS_PROC_STATUS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quellor::check {

// Each field's value, blanks around it taken off.
using StatusFields = std::map<std::string, std::string>;

// The fields of a status text; lines without a colon are passed over.
StatusFields ParseStatus(std::string_view text);
// The fields of process pid; none when its status cannot be read.
StatusFields StatusOf(pid_t pid);

// A field's text; "" when it is missing.
std::string Field(const StatusFields& fields, const std::string& name);
// A field of hexadecimal digits as a number; 0 when it is missing or holds
// anything else.
std::uint64_t HexField(const StatusFields& fields, const std::string& name);

// The real user id of a process, from its status; nullopt once it is gone.
std::optional<uid_t> ProcessUid(std::int64_t pid);

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_PROC_STATUS_H_
