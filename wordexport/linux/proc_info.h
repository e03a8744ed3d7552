#pragma once
// What /proc tells about a process.

#include <cstdint>
#include <optional>
#include <string>

namespace wordexport {

struct ProcessStat {
  char state = '?';                // field 3: R, S, Z, ...
  std::uint64_t startTicks = 0;    // field 22: start time after boot, in clock ticks
};

// Nothing when the process does not exist (or /proc cannot be read).
std::optional<ProcessStat> ReadProcessStat(std::int32_t pid);
// The boot time ("btime" of /proc/stat) in seconds since 1970.
std::optional<std::int64_t> BootTime();
// The process's executable with links resolved; nothing for a zombie or when not permitted.
std::optional<std::string> ProcessExecutable(std::int32_t pid);
// Boot time plus start ticks divided by the tick rate, in double precision. Computed the same way
// every time, so the same process always gives exactly the same value.
double LaunchDateSeconds(std::int64_t bootTime, std::uint64_t startTicks);

// Parses the text of /proc/PID/stat; exposed for tests.
std::optional<ProcessStat> ParseProcessStat(const std::string& text);

}  // namespace wordexport
