// Reading the helper's log as quellorctl check does: the level and message
// of each line ("[quellor] 2026/01/02 03:04:05 [WARN] pid[7] message"), the
// start-up warnings sorted by what they say, and the processes whose
// descriptors the helper could not open for lack of rights.
#ifndef QUELLOR_TOOLS_HELPER_LOG_H_
#define QUELLOR_TOOLS_HELPER_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellor::check {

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

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_HELPER_LOG_H_
