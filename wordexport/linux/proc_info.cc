/*
 * Turns what /proc shows about processes into typed values, with an empty optional when a read or
 * a parse fails. ReadProcessStat fetches the stat text and ParseProcessStat picks two fields out
 * of it. LaunchDateSeconds then joins the start ticks with the result of BootTime.
 */
#include "proc_info.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace wordexport {

std::optional<ProcessStat> ParseProcessStat(const std::string& text) {
  // The command name (field 2) is in parentheses and may itself hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  if (!(fields >> stat.state)) return std::nullopt;
  // The state just read is field 3, so passing over 18 words, fields 4 to 21, leaves the start
  // time next.
  for (int field = 4; field < 22; ++field) {
    if (!(fields >> skipped)) return std::nullopt;
  }
  if (!(fields >> stat.startTicks)) return std::nullopt;
  return stat;
}

std::optional<ProcessStat> ReadProcessStat(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file(std::string("/proc/").append(std::to_string(pid)) + "/stat");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return ParseProcessStat(text.str());
}

std::optional<std::int64_t> BootTime() {
  std::ifstream file("/proc/stat");
  std::string key;
  while (file >> key) {
    if (key == "btime") {
      std::int64_t seconds = 0;
      if (file >> seconds) return seconds;
      return std::nullopt;
    }
    // Drops the rest of the line, so that key is only ever the first word of a line.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::string> ProcessExecutable(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = std::string("/proc/").append(std::to_string(pid)) + "/exe";
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

double LaunchDateSeconds(std::int64_t bootTime, std::uint64_t startTicks) {
  // A boot time of 1000 and 250 ticks at 100 per second give 1002.5; the fallback keeps a failed
  // sysconf (-1) from becoming the divisor.
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(bootTime) +
         static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : 100);
}

}  // namespace wordexport
