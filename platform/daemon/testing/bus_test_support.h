// A private session bus for tests: dbus-daemon with a configuration of its own, and a stand-in for
// the desktop's notification service on it that records what it is asked to show.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "korvane/testing/process.h"

namespace korvane::daemon::testing::bus {

using Clock = std::chrono::steady_clock;
inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
// Bounds both `untilTrue` and the wait for the bus address in `PrivateBus`.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Polls `condition` until it holds or `kPatience` has passed; returns whether it held.
inline bool untilTrue(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    // Tested only after the condition has failed, so the condition is evaluated at least once, and
    // once more after the final sleep.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A private bus: dbus-daemon with a configuration of its own (no service activation, everyone
// may own any name), listening in a scratch folder.
class PrivateBus {
 public:
  // Leaves `address_` empty on failure instead of throwing, so a caller can tell a bus that did
  // not start by its empty address.
  PrivateBus() {
    const auto config = folder_.path() / "bus.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the child reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (folder_.path() / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    // Close-on-exec drops both pipe ends at the exec; the copy `dup2` makes on standard output
    // does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork, so that the child allocates nothing: in a process with threads,
    // another one might hold the allocator's lock at that moment.
    const std::string configArgument = "--config-file=" + config.string();
    const std::string log = (folder_.path() / "bus.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      // Its own complaints (no fd limit to raise, say) stay out of the test's output.
      const int logFile = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (logFile >= 0) dup2(logFile, STDERR_FILENO);
      // `--nofork` keeps the daemon in the process `pid_` names, which the destructor signals and
      // waits for.
      execl(kDbusDaemon, kDbusDaemon, configArgument.c_str(), "--nofork", "--print-address", nullptr);
      // `_exit` skips the exit handlers and stream buffers inherited from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies early shows up as end of file below
    // rather than as a wait until the deadline.
    close(out[1]);
    // The address comes as one line once the bus listens.
    const auto deadline = Clock::now() + kPatience;
    std::string line;
    char c = 0;
    while (pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd ready{out[0], POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is checked even when nothing arrives.
      if (poll(&ready, 1, 100) <= 0) continue;
      if (read(out[0], &c, 1) != 1) break;
      line += c;
    }
    close(out[0]);
    // Only a complete line counts: "unix:path=/x" and its newline are 13 characters, of which the
    // first 12 are kept.
    if (line.ends_with('\n')) address_ = line.substr(0, line.size() - 1);
  }
  // `folder_` is destroyed after this body, so the daemon has been reaped before its folder goes.
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  korvane::testing::ScratchFolder folder_;
  // Stays -1 when no child was started; the destructor's check matters because `kill` with -1
  // signals every process it may.
  pid_t pid_ = -1;
  std::string address_;
};

struct Received {
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // Empty when the call carried no "urgency" hint, which differs from an urgency of 0.
  std::optional<int> urgency;
  std::int32_t expireTimeout = 0;
  std::uint32_t id = 0;  // the id it was answered with
  Clock::time_point at;
};

// The desktop's notification service, as a stand-in: owns org.freedesktop.Notifications on the
// bus, records every Notify and answers it with a fresh id.
class NotificationService {
 public:
  // Any failing step leaves `ready_` false and starts no thread. The object is registered before
  // the name is requested, so whoever sees the name can already call it. The connection is not
  // thread-safe, so all setup calls finish before the thread takes it over.
  NotificationService(const std::string& address, std::vector<std::string> capabilities)
      : capabilities_(std::move(capabilities)) {
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
      return;
    }
    ready_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) break;
        // Waits only when nothing was left to process, and for at most 20 ms (the unit is
        // microseconds), so a stop request is soon noticed.
        if (processed == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~NotificationService() {
    // Assigning an empty `jthread` requests stop and joins, so the loop no longer uses `bus_` when
    // it is closed.
    thread_ = {};
    sd_bus_flush_close_unref(bus_);
  }

  bool ready() const { return ready_; }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // More records than `count` also satisfy this; the lock is taken anew for each poll, so
  // `onNotify` can append in between.
  bool waitForCount(std::size_t count) const {
    return untilTrue([&] { return received().size() >= count; });
  }

 private:
  // Runs on `thread_` and reads the arguments in signature order. A negative return becomes an
  // error reply, and since the record is stored last, a malformed call leaves none.
  static int onNotify(sd_bus_message* call, void* self, sd_bus_error*) {
    Received record;
    const char* app = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    int r = sd_bus_message_read(call, "susss", &app, &record.replacesId, &icon, &summary, &body);
    if (r < 0) return r;
    record.appName = app, record.icon = icon, record.summary = summary, record.body = body;
    if ((r = sd_bus_message_enter_container(call, 'a', "s")) < 0) return r;
    const char* action = nullptr;
    while ((r = sd_bus_message_read(call, "s", &action)) > 0) record.actions.emplace_back(action);
    // The loop ends with 0 at the end of the array, so only a negative value is a failure.
    if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0) return r;
    if ((r = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((r = sd_bus_message_read(call, "s", &key)) < 0) return r;
      // Each value has to be read or skipped, because a container cannot be exited with contents
      // left over. An urgency that is not a byte fails the whole call.
      if (std::strcmp(key, "urgency") == 0) {
        std::uint8_t urgency = 0;
        if ((r = sd_bus_message_read(call, "v", "y", &urgency)) < 0) return r;
        record.urgency = urgency;
      } else if ((r = sd_bus_message_skip(call, "v")) < 0) {
        return r;
      }
      if ((r = sd_bus_message_exit_container(call)) < 0) return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0) return r;
    if ((r = sd_bus_message_read(call, "i", &record.expireTimeout)) < 0) return r;

    auto& service = *static_cast<NotificationService*>(self);
    record.at = Clock::now();
    {
      // Numbering and storing under one lock keeps ids in step with positions: the first record
      // gets id 1 at index 0.
      std::lock_guard lock(service.mutex_);
      record.id = ++service.lastId_;
      service.received_.push_back(record);
    }
    // Sent after the record is stored, so a caller that has its answer can already find the call
    // in `received()`.
    return sd_bus_reply_method_return(call, "u", record.id);
  }

  static int onGetCapabilities(sd_bus_message* call, void* self, sd_bus_error*) {
    auto& service = *static_cast<NotificationService*>(self);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    // After the first failure `r` stays negative and the remaining steps are skipped, down to the
    // unref, which accepts null.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& capability : service.capabilities_) {
      if (r >= 0) r = sd_bus_message_append(reply, "s", capability.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // The signatures must match what the handlers read and append; "susssasa{sv}i" is five basic
  // values, the actions, the hints and the timeout.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetCapabilities", "", "as", onGetCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  // Never changes after construction, so the bus thread reads it without the lock.
  const std::vector<std::string> capabilities_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::uint32_t lastId_ = 0;
  std::jthread thread_;
};

// Standard error written to a file for the scope, to read what was logged.

}  // namespace korvane::daemon::testing::bus
