// Notifier: the desktop notifications that tell the user what needs them (a conflict copy made, a
// domain paused by an error and running again), sent over the session bus to the desktop's
// notification service; owns that bus connection, the thread that sends and the rate limit.
//
// Each event is one notification, queued at once and sent by the notifier's own thread with a
// call that gives up after `kCallTimeout`; the caller never waits for the bus. Without a session
// bus the notifier sends nothing; a bus without a notification service, a call that fails or
// times out, or a connection that breaks fails nothing: each kind is written to stderr once, and
// a broken connection leaves the notifier silent from then on. Queued events that have not gone
// out when the notifier is destroyed are dropped (the destructor waits at most for the call in
// flight).
//
// Rate limit: at most `limit` notifications go out in any `window` (a sliding window over the
// times they were queued, summaries included). An event beyond that is not shown on its own but
// counted, and so is every event after it until the count has gone out: as soon as the window has
// room again, one summary ("3 weitere Ereignisse") is sent that names the domains concerned. Events
// thus never overtake one another, and a burst costs at most `limit` notifications plus one
// summary per window.
//
// Texts are German. Names and texts from the caller are made valid UTF-8 (a bad byte becomes
// U+FFFD) and, when the service shows markup in bodies, escaped there. The "synchronisiert wieder"
// notification of a domain replaces that domain's "pausiert" notification.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "thread_safety.h"

struct sd_bus;

namespace korvane::daemon {

class Notifier {
 public:
  static constexpr std::size_t kDefaultLimit = 5;
  static constexpr std::chrono::steady_clock::duration kDefaultWindow = std::chrono::seconds(60);
  static constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(1);

  // Opens the user's session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). Without
  // one the notifier sends nothing; that is written to stderr once. Never fails.
  static std::unique_ptr<Notifier> connect(std::string appName = "Korvane Drive", std::size_t limit = kDefaultLimit,
                                           std::chrono::steady_clock::duration window = kDefaultWindow);

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Whether a session bus was found (notifications may still fail to show: no service, say).
  bool hasBus() const { return bus_ != nullptr; }

  // Both sides changed `fileName` in domain `domainName`: the user's version was kept beside it as
  // `copyName`.
  void conflictCopyMade(std::string_view domainName, std::string_view fileName, std::string_view copyName)
      EXCLUDES(mutex_);
  // The domain paused syncing; `text` (German, from the caller) says why and what to do.
  void errorEntered(std::string_view domainName, std::string_view text) EXCLUDES(mutex_);
  // The domain syncs again.
  void errorLeft(std::string_view domainName) EXCLUDES(mutex_);
  // The device's disk is full; `text` (German, from the caller) says what waits.
  void diskFull(std::string_view domainName, std::string_view text) EXCLUDES(mutex_);
  // Files that lay in the domain's folder before it was mounted are part of the drive now; `text`
  // (German, from the caller) says how many and what became of them.
  void foundFiles(std::string_view domainName, std::string_view text) EXCLUDES(mutex_);
  // The states of these items (absolute paths) changed: told on the bus as the signal
  // StatesChanged(as paths) of kStatesInterface at kStatesPath, for file managers to show them
  // afresh. Paths told at about the same time go in one signal; nothing is rate limited, as
  // nothing shows on the screen for it. Paths that are not valid UTF-8 cannot go on the bus.
  void statesChanged(std::vector<std::string> paths) EXCLUDES(mutex_);
  static constexpr const char* kStatesInterface = "org.korvane.Drive1";
  static constexpr const char* kStatesPath = "/org/korvane/Drive1";

 private:
  enum class Kind { kPlain, kErrorEntered, kErrorLeft };
  struct Message {
    Kind kind = Kind::kPlain;
    std::string domain;
    std::string summary;
    std::string body;  // plain text; escaped when sent if the service takes markup
  };

  Notifier(std::string appName, sd_bus* bus, std::size_t limit, std::chrono::steady_clock::duration window);

  void enqueue(Message message) EXCLUDES(mutex_);
  // Forgets the queue times that have left the window.
  void prune(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  // The summary of the counted events, admitted into the window; clears the count.
  Message takeSummary(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  void run(std::stop_token stop) EXCLUDES(mutex_);

  // Worker thread only, below: the bus and what it learnt from the service.
  void send(const Message& message);
  void announce(const std::vector<std::string>& paths);
  std::optional<bool> queryBodyMarkup();
  void logOnce(bool& logged, const std::string& line);

  const std::string appName_;
  sd_bus* const bus_;  // null without a session bus; used by the worker thread only
  const std::size_t limit_;
  const std::chrono::steady_clock::duration window_;

  Mutex mutex_;
  CondVar changed_;
  std::deque<Message> queue_ GUARDED_BY(mutex_);
  std::deque<std::chrono::steady_clock::time_point> admitted_ GUARDED_BY(mutex_);  // within the window, oldest first
  std::size_t counted_ GUARDED_BY(mutex_) = 0;                                  // events held for the summary
  std::set<std::string> countedDomains_ GUARDED_BY(mutex_);
  std::set<std::string> changedStates_ GUARDED_BY(mutex_);  // paths still to announce

  // Worker thread only.
  bool broken_ = false;
  std::optional<bool> bodyMarkup_;            // unknown until the service answered
  std::map<std::string, std::uint32_t> errorIds_;  // domain -> its "pausiert" notification
  bool loggedCall_ = false;
  bool loggedBroken_ = false;
  bool loggedSignal_ = false;

  std::jthread worker_;  // last: started when everything above is ready
};

}  // namespace korvane::daemon
