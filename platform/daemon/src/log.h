// The daemon's log: one line on standard error per event, with its level.
//
// Under systemd (standard error is the journal's stream, as JOURNAL_STREAM tells) every line
// starts with the syslog priority ("<3>" for an error), which journald takes as the line's level
// and strips; on a terminal or in a file the line reads as it is. Lines of one event never
// interleave with another's: each is written with one write(2).
#pragma once

#include <cstdio>
#include <string_view>

namespace korvane::daemon::log {

enum class Level : int {
  kError = 3,    // something failed and stays failed until someone acts (or it is retried)
  kWarning = 4,  // something failed and the daemon works around it
  kNotice = 5,   // a change of state people want to see (mounted, disk full, back to normal)
  kInfo = 6,     // the ordinary course of things
};

// Writes "korvane-fileproviderd: <text>" as one line of `level`.
void line(Level level, std::string_view text);

// printf-style forms of line().
[[gnu::format(printf, 1, 2)]] void error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void warning(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void notice(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void info(const char* format, ...);

// For tests: whether lines carry the journal's priority prefix, and where they go (standard error
// unless set; nullptr sets it back).
void setJournalPrefix(bool on);
void setSink(std::FILE* sink);

}  // namespace korvane::daemon::log
