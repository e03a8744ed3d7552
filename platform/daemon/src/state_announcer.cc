/*
 * Remembers the last state read of each recently read item and publishes the paths of those that
 * differ later. Reads fill the kept list and its index from the callers' threads; the announcer's
 * own thread wakes, compares the change count and calls look(). The state, path and publish
 * sources are called without the lock, but the change count is taken under it, so that source must
 * not call back into the announcer.
 */
#include "state_announcer.h"

#include <algorithm>
#include <utility>

namespace korvane::daemon {

StateAnnouncer::StateAnnouncer(Sources sources, std::chrono::milliseconds period, std::size_t most)
    : sources_(std::move(sources)), period_(period), most_(most) {
  {
    MutexLock lock(mutex_);
    // Taken before the thread starts, so that a change made from here on counts as new.
    seenChanges_ = sources_.changes();
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

StateAnnouncer::~StateAnnouncer() {
  // The thread is joined by the jthread's own destructor, which runs first because it is the last
  // member declared.
  thread_.request_stop();
  wake_.notifyAll();
}

void StateAnnouncer::read(std::uint64_t inode, const std::string& state) {
  MutexLock lock(mutex_);
  if (auto found = index_.find(inode); found != index_.end()) {
    if (found->second->second != state) {
      found->second->second = state;
      readMoved_.push_back(inode);
      wake_.notifyAll();
    }
    // Splicing moves the node without invalidating its iterator, so the index entry stays right.
    kept_.splice(kept_.begin(), kept_, found->second);
    return;
  }
  kept_.emplace_front(inode, state);
  index_[inode] = kept_.begin();
  if (kept_.size() > most_) {
    // The index goes first, as its key is read from the node about to be removed.
    index_.erase(kept_.back().first);
    kept_.pop_back();
  }
}

void StateAnnouncer::look() {
  std::vector<std::pair<std::uint64_t, std::string>> items;
  std::vector<std::uint64_t> readMoved;
  {
    MutexLock lock(mutex_);
    items.reserve(kept_.size());
    for (const auto& each : kept_) items.push_back(each);
    readMoved.swap(readMoved_);
  }
  // The states are taken without the lock: they ask the replica, and reads go on meanwhile.
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> now;
  now.reserve(items.size());
  for (const auto& [inode, told] : items) {
    auto state = sources_.state(inode);
    // A gone item's nullopt differs from any string, so it gets in here and is forgotten below.
    if (state != told) now.emplace_back(inode, std::move(state));
  }
  if (now.empty() && readMoved.empty()) return;
  std::vector<std::string> paths;
  {
    MutexLock lock(mutex_);
    for (auto& [inode, state] : now) {
      auto found = index_.find(inode);
      if (found == index_.end()) continue;
      if (state) {
        found->second->second = *state;
      } else {
        kept_.erase(found->second);
        index_.erase(found);
      }
    }
  }
  for (const auto& [inode, state] : now) {
    // A gone item is not told: its folder's listing changed, which the file manager sees itself.
    if (!state) continue;
    if (auto path = sources_.path(inode)) paths.push_back(std::move(*path));
  }
  // read() has already overwritten the kept state of these, so the comparison above may see no
  // difference. Those in `now` are skipped: they were told just above, or are gone.
  for (std::uint64_t inode : readMoved) {
    if (std::ranges::any_of(now, [inode](const auto& each) { return each.first == inode; })) continue;
    if (auto path = sources_.path(inode)) paths.push_back(std::move(*path));
  }
  if (!paths.empty()) sources_.publish(std::move(paths));
}

void StateAnnouncer::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      MutexLock lock(mutex_);
      wake_.waitUntil(mutex_, stop, std::chrono::steady_clock::now() + period_);
      if (stop.stop_requested()) return;
      const std::uint64_t changes = sources_.changes();
      if ((changes == seenChanges_ || kept_.empty()) && readMoved_.empty()) {
        seenChanges_ = changes;
        continue;
      }
      // Stored before look() runs: if the count goes from 5 to 6 during the look, the next wake
      // finds 6 against 5 and looks again.
      seenChanges_ = changes;
    }
    look();
  }
}

}  // namespace korvane::daemon
