#pragma once
// What the runner needs from the operating system: finding and launching an application by its
// bundle identifier, running-application objects, and sending events with a reply and a time-out.
//
// Threading: a Platform and the RunningApplication objects it hands out may be used from several
// threads at once (the main thread and the event worker); every member is thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event.h"

namespace wordexport {

// Launch options as the workspace defines them.
namespace launch_option {
inline constexpr std::uint32_t kAndHide = 0x00100000;
inline constexpr std::uint32_t kWithoutAddingToRecents = 0x00000100;
inline constexpr std::uint32_t kWithoutActivation = 0x00000200;
inline constexpr std::uint32_t kNewInstance = 0x00080000;
}  // namespace launch_option

class RunningApplication {
 public:
  virtual ~RunningApplication() = default;

  // These describe the process as it was when the object was made; they never change.
  virtual std::int32_t processIdentifier() const = 0;
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  // Seconds since 1970-01-01 00:00:00 UTC; the same process always gives the same value.
  virtual std::optional<double> launchDate() const = 0;

  // True once the process has ended. Never turns false again, even when its process identifier is
  // reused by another process.
  virtual bool isTerminated() const = 0;
  virtual void hide() = 0;
  // Asks the process to end at once. Returns false when the request is refused. A process that has
  // ended already counts as a request granted.
  virtual bool forceTerminate() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The location of the application with this bundle identifier, or nothing when not installed.
  virtual std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) = 0;

  // Starts a new process of the application at `location` (as returned by applicationLocation)
  // with the given launch options and arguments. Returns nullptr when no process was started.
  virtual std::shared_ptr<RunningApplication> launchApplication(
      const std::string& location, std::uint32_t options,
      const std::vector<std::string>& arguments) = 0;

  virtual std::vector<std::shared_ptr<RunningApplication>> runningApplications(
      const std::string& bundleIdentifier) = 0;
  // nullptr when no process has that identifier.
  virtual std::shared_ptr<RunningApplication> runningApplication(std::int32_t pid) = 0;

  // Sends `event` to its target (a process-identifier descriptor) and, with
  // send_option::kWaitForReply, blocks until the reply arrives or `timeout` passes. Returns the
  // reply or the send error's code (see send_error).
  virtual std::expected<Event, std::int64_t> sendEvent(const Event& event,
                                                            std::uint32_t options,
                                                            std::chrono::milliseconds timeout) = 0;
};

}  // namespace wordexport
