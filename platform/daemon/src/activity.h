// DomainActivity: what one domain is doing and what happened in it that the user may want to know
// -- transfers in flight with the extension's progress of each, the last conflict copies and
// errors, and per item whether a conflict copy was made of it and the last error of its sends.
// Read for the status view and the items' states; events go on to the notifier when there is one.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control.h"
#include "korvane/platform.h"
#include "thread_safety.h"

namespace korvane::daemon {

// Where events go beside the status view (a desktop notification, say).
class ActivityListener {
 public:
  virtual ~ActivityListener() = default;
  virtual void conflictCopyMade(const std::string& path, const std::string& copyName) = 0;
  virtual void errorStateEntered(const std::string& text) = 0;
  virtual void errorStateLeft() = 0;
  // The disk under the replica is full: changes wait for room (`text` for people).
  virtual void diskFull(const std::string& /*text*/) {}
};

class DomainActivity {
 public:
  static constexpr std::size_t kEventsKept = 10;

  explicit DomainActivity(ActivityListener* listener = nullptr) : listener_(listener) {}

  // A download (or, with `upload`, a send) of the item at `path` began; its id for transferEnded.
  // `total` is the size known so far; the progress tells more once the extension knows it.
  std::uint64_t transferBegan(std::uint64_t inode, std::string path, bool upload, std::shared_ptr<Progress> progress,
                              std::int64_t total) EXCLUDES(mutex_);
  void transferEnded(std::uint64_t id) EXCLUDES(mutex_);
  bool transferring(std::uint64_t inode, bool upload) const EXCLUDES(mutex_);
  std::vector<control::Transfer> transfers() const EXCLUDES(mutex_);

  // A conflict copy `copyName` was made of the file at `path`; both rows show it in their state.
  void conflictCopyMade(std::uint64_t original, std::uint64_t copy, const std::string& path,
                        const std::string& copyName) EXCLUDES(mutex_);
  bool inConflict(std::uint64_t inode) const EXCLUDES(mutex_);
  // A send of the item failed (`text` for people), or went through (its error is forgotten).
  void itemFailed(std::uint64_t inode, const std::string& text) EXCLUDES(mutex_);
  void itemSent(std::uint64_t inode) EXCLUDES(mutex_);
  std::optional<std::string> itemError(std::uint64_t inode) const EXCLUDES(mutex_);
  // The domain entered its error state (`text` for people), or left it.
  void errorStateEntered(const std::string& text) EXCLUDES(mutex_);
  void errorStateLeft() EXCLUDES(mutex_);
  // The disk under the replica became full (told once each time it does).
  void diskFull() EXCLUDES(mutex_);

  std::vector<control::Event> conflicts() const EXCLUDES(mutex_);
  std::vector<control::Event> errors() const EXCLUDES(mutex_);

  // Grows with every event above that may change an item's state (a transfer begun or ended, a
  // conflict, a send failed or gone through).
  std::uint64_t stateEvents() const { return stateEvents_.load(std::memory_order_relaxed); }

  // Something the drive was doing ended: a request of the kernel's, the senders' work, a round of
  // the change sync. What waits for the drive to settle looks again then, instead of on a timer.
  void workEnded() EXCLUDES(ends_mutex_);
  // How many ends so far: taken before a waiter looks, so that an end while it looks is not missed.
  std::uint64_t workEnds() const EXCLUDES(ends_mutex_);
  // Waits until an end after `seen`, or until the deadline.
  void waitForWorkEndAfter(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const
      EXCLUDES(ends_mutex_);

 private:
  struct Running {
    std::uint64_t inode = 0;
    std::string path;
    bool upload = false;
    std::shared_ptr<Progress> progress;
    std::int64_t total = 0;
    std::int64_t startedNs = 0;
  };

  void remember(std::deque<control::Event>& events, std::string text) REQUIRES(mutex_);

  ActivityListener* const listener_;
  mutable Mutex mutex_;
  std::atomic<std::uint64_t> stateEvents_{0};
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, Running> running_ GUARDED_BY(mutex_);
  std::set<std::uint64_t> conflicted_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::string> itemErrors_ GUARDED_BY(mutex_);
  std::deque<control::Event> conflicts_ GUARDED_BY(mutex_);
  std::deque<control::Event> errors_ GUARDED_BY(mutex_);

  mutable Mutex ends_mutex_;
  mutable CondVar ended_;
  std::uint64_t ends_ GUARDED_BY(ends_mutex_) = 0;
};

// The text for people of an error a send or a round met, in German.
std::string errorTextForPeople(const Error& error);

}  // namespace korvane::daemon
