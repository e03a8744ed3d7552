// StateAnnouncer: tells the desktop which items' states changed, so that a file manager showing
// them updates without asking again and again.
//
// The items are those whose state was read (a file manager reads the state attribute of what it
// shows): the last state read of each is kept, the most recently read ones first, at most `most`.
// Whenever something happened that may move a state (the change count grew: a commit of the
// replica, a transfer begun or ended...), at most once per `period` the kept items' states are
// taken again, and the paths of those whose state differs from the one last told are published in
// one list. A read that finds another state than the one kept is published as well: whoever read
// the old one (another program) may still show it. Thread-safe; its thread ends with the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "thread_safety.h"

namespace korvane::daemon {

class StateAnnouncer {
 public:
  struct Sources {
    // The item's state now; nullopt once it is gone.
    std::function<std::optional<std::string>(std::uint64_t inode)> state;
    // Where the item is, as the desktop names it (an absolute path in the mount).
    std::function<std::optional<std::string>(std::uint64_t inode)> path;
    // Grows with everything that may change a state.
    std::function<std::uint64_t()> changes;
    // Called from the announcer's thread with the paths whose states changed.
    std::function<void(std::vector<std::string> paths)> publish;
  };

  explicit StateAnnouncer(Sources sources, std::chrono::milliseconds period = std::chrono::milliseconds(250),
                          std::size_t most = 2048);
  ~StateAnnouncer();
  StateAnnouncer(const StateAnnouncer&) = delete;
  StateAnnouncer& operator=(const StateAnnouncer&) = delete;

  // Someone read the item's state as `state`.
  void read(std::uint64_t inode, const std::string& state) EXCLUDES(mutex_);

  // Looks at the kept items once now (what the thread does after a change); for tests.
  void look() EXCLUDES(mutex_);

 private:
  void run(std::stop_token stop) EXCLUDES(mutex_);

  const Sources sources_;
  const std::chrono::milliseconds period_;
  const std::size_t most_;

  Mutex mutex_;
  CondVar wake_;
  // Most recently read first; the map points into the list.
  std::list<std::pair<std::uint64_t, std::string>> kept_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, std::string>>::iterator> index_
      GUARDED_BY(mutex_);
  std::uint64_t seenChanges_ GUARDED_BY(mutex_) = 0;
  std::vector<std::uint64_t> readMoved_ GUARDED_BY(mutex_);  // read in a state other than the one kept

  std::jthread thread_;  // last: started when everything above is ready
};

}  // namespace korvane::daemon
