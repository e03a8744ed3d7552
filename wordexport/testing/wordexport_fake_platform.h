/*
 * Lets a test drive code written against Platform without starting a process: the test fills the
 * public fields, runs the code, then reads back what was recorded. Launches hand out
 * launchResult_, while lookups answer from runningBefore_ and byPid_. These are independent, so a
 * launched application is not found by pid unless the test also puts it in byPid_.
 */
#pragma once
// A scriptable in-process platform for unit tests: applications are objects in memory, and events
// are recorded and answered by a function the test supplies.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "failure.h"
#include "platform.h"

namespace wordexport::testing {

class FakeApplication final : public RunningApplication {
 public:
  FakeApplication(std::int32_t pid, std::optional<std::string> bundle, std::optional<double> launch)
      : pid_(pid), bundle_(std::move(bundle)), launch_(launch) {}

  std::int32_t processIdentifier() const override { return pid_; }
  std::optional<std::string> bundleIdentifier() const override { return bundle_; }
  std::optional<double> launchDate() const override { return launch_; }
  bool isTerminated() const override { return terminated_.load(); }
  void hide() override { hides_.fetch_add(1); }
  // Counts the request even when it is refused. Refusal is tested first, so it wins if both flags
  // are set; with only ignoreTermination_ the call returns true yet isTerminated() stays false.
  bool forceTerminate() override {
    terminateRequests_.fetch_add(1);
    if (refuseTermination_) return false;
    if (!ignoreTermination_) terminated_.store(true);
    return true;
  }

  // Ends the application from the test's side, without adding to terminateRequests().
  void terminate() { terminated_.store(true); }
  int terminateRequests() const { return terminateRequests_.load(); }
  int hides() const { return hides_.load(); }

  // Unlike the counters, these flags are not atomic, so set them before another thread uses the
  // object.
  bool refuseTermination_ = false;
  bool ignoreTermination_ = false;

 private:
  const std::int32_t pid_;
  const std::optional<std::string> bundle_;
  const std::optional<double> launch_;
  std::atomic<bool> terminated_{false};
  std::atomic<int> terminateRequests_{0};
  std::atomic<int> hides_{0};
};

class FakePlatform : public Platform {
 public:
  using Responder = std::function<std::expected<Event, std::int64_t>(const Event&)>;

  struct Sent {
    Event event;
    std::uint32_t options;
    std::chrono::milliseconds timeout;
  };

  std::optional<std::string> applicationLocation(const std::string& bundle) override {
    if (bundle == "com.microsoft.Word" && installed_) return std::string("/fake/Word");
    return std::nullopt;
  }
  std::shared_ptr<RunningApplication> launchApplication(
      const std::string&, std::uint32_t options, const std::vector<std::string>& arguments) override {
    launchOptions_ = options;
    launchArguments_ = arguments;
    // Counts the attempt even when launchResult_ is null, its default; options and arguments keep
    // only the latest launch.
    ++launches_;
    return launchResult_;
  }
  std::vector<std::shared_ptr<RunningApplication>> runningApplications(
      const std::string&) override {
    // The bundle argument is ignored, so the list must hold just what the test wants reported.
    return runningBefore_;
  }
  std::shared_ptr<RunningApplication> runningApplication(std::int32_t pid) override {
    const auto found = byPid_.find(pid);
    return found == byPid_.end() ? nullptr : found->second;
  }
  std::expected<Event, std::int64_t> sendEvent(const Event& event, std::uint32_t options,
                                                    std::chrono::milliseconds timeout) override {
    {
      // The lock ends before responder_ runs, so a responder may call sent() without deadlocking,
      // and a slow one does not block other senders. The event is recorded even if the answer is
      // an error.
      std::lock_guard lock(mutex_);
      sent_.push_back(Sent{event, options, timeout});
    }
    return responder_(event);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which stays stable while other threads keep sending.
    return sent_;
  }

  static Event Reply() {
    Event reply;
    reply.eventClass = kReplyEventClass;
    reply.eventID = kReplyEventID;
    return reply;
  }

  bool installed_ = true;
  std::shared_ptr<RunningApplication> launchResult_;
  std::vector<std::shared_ptr<RunningApplication>> runningBefore_;
  std::map<std::int32_t, std::shared_ptr<RunningApplication>> byPid_;
  Responder responder_ = [](const Event&) { return Reply(); };
  std::uint32_t launchOptions_ = 0;
  std::vector<std::string> launchArguments_;
  int launches_ = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// The message of the WordPdfExport failure that `action` raises, or "" when it raises none.
inline std::string FailureOf(const std::function<void()>& action) {
  // Other exception types pass through to the caller.
  try {
    action();
  } catch (const WordPdfExport& failure) {
    return failure.message();
  }
  return "";
}

}  // namespace wordexport::testing
