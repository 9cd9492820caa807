// Writing a whole text to a descriptor.
#ifndef QUELLOR_CORE_WRITE_ALL_H_
#define QUELLOR_CORE_WRITE_ALL_H_

#include <string_view>

namespace quellor {

// Writes all of text to fd, continuing after short writes and interruptions.
// Gives up silently at the first failure: used for informational outputs,
// whose write errors are not reported.
void WriteAll(int fd, std::string_view text);

}  // namespace quellor

#endif  // QUELLOR_CORE_WRITE_ALL_H_
