// KorvaneDriveHost as a function: one run of the command-line tool against any platform and any
// standard streams, so that tests drive it in-process and `main` wires in the real ones.
//
// Output contract: on success exactly one compact JSON object (or the fixed remove-test text) on
// the output, in one write, without a line feed, and status 0; on failure exactly one error line
// "KORVANE-Dateianbieter konnte die Aktion nicht abschließen: <domain> / <code>\n" on the error
// stream and status 1. A run still busy when the watchdog's time is up ends through
// HostOptions::exitProcess(124) and writes nothing, at any point, blocking reads included.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvane/error.h"
#include "korvane/platform.h"
#include "korvane/host/registration.h"

namespace korvane {

inline constexpr std::chrono::seconds kWatchdogTimeout{45};
inline constexpr int kWatchdogExitStatus = 124;

struct HostStreams {
  int input = 0;
  int output = 1;
  int error = 2;
};

struct HostOptions {
  // The tool always uses kWatchdogTimeout; tests shorten it.
  std::chrono::nanoseconds watchdogTimeout = kWatchdogTimeout;
  // Called once, on the watchdog's own thread, when the time is up: ends the process at once,
  // writing nothing and running no clean-up. A test may record the call and return instead.
  std::function<void(int status)> exitProcess = [](int status) { std::_Exit(status); };
  // The wait between attempts of performRegisteredDriveOperation.
  Step retryWait = sleepBetweenAttempts;
};

// The error line for an error: prefix, domain, " / ", decimal code, line feed.
std::string driveHostErrorLine(const Error& error);

// One run. `arguments` is the whole argument vector (entry 0, the program path, is ignored).
// Returns the exit status: 0, 1, or 124 when the watchdog ended the run first (in a test, where
// exitProcess returned).
int runDriveHost(std::span<const std::string> arguments, Platform& platform, const HostStreams& streams,
                 const HostOptions& options);

}  // namespace korvane
