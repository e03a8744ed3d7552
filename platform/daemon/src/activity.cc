/*
 * Keeps the record of one domain's transfers, conflicts and errors in memory and hands out copies
 * of it. Writers change it under mutex_, and those that may alter an item's state also raise
 * stateEvents_. The listener is called only with mutex_ released. The count of ended work has its
 * own mutex and condition variable, apart from the rest.
 */
#include "activity.h"

#include "clock.h"

namespace korvane::daemon {

std::uint64_t DomainActivity::transferBegan(std::uint64_t inode, std::string path, bool upload,
                                            std::shared_ptr<Progress> progress, std::int64_t total) {
  stateEvents_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  // Ids start at 1 and are not reused, so one inode can have several transfers running and each
  // ends on its own.
  const std::uint64_t id = nextId_++;
  running_.emplace(id, Running{inode, std::move(path), upload, std::move(progress), total, nowNs()});
  return id;
}

void DomainActivity::transferEnded(std::uint64_t id) {
  stateEvents_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  running_.erase(id);
}

bool DomainActivity::transferring(std::uint64_t inode, bool upload) const {
  MutexLock lock(mutex_);
  // The map is keyed by transfer id, so finding an inode takes a scan.
  for (const auto& [id, each] : running_) {
    if (each.inode == inode && each.upload == upload) return true;
  }
  return false;
}

std::vector<control::Transfer> DomainActivity::transfers() const {
  MutexLock lock(mutex_);
  std::vector<control::Transfer> out;
  for (const auto& [id, each] : running_) {
    control::Transfer transfer;
    transfer.path = each.path;
    transfer.upload = each.upload;
    transfer.total = each.total;
    transfer.startedNs = each.startedNs;
    // The extension counts bytes once it knows the size.
    if (each.progress && each.progress->transferTotalBytes() >= 0) {
      // A negative total means the size is not known yet, and the total given at the start stays.
      // Otherwise done is capped: 120 bytes counted against a total of 100 show as 100.
      transfer.total = each.progress->transferTotalBytes();
      transfer.done = std::min(each.progress->transferredBytes(), transfer.total);
    }
    out.push_back(std::move(transfer));
  }
  return out;
}

void DomainActivity::remember(std::deque<control::Event>& events, std::string text) {
  // The newest goes to the back; with kEventsKept at 10, an eleventh event pushes out the oldest.
  events.push_back(control::Event{nowNs(), std::move(text)});
  while (events.size() > kEventsKept) events.pop_front();
}

void DomainActivity::conflictCopyMade(std::uint64_t original, std::uint64_t copy, const std::string& path,
                                      const std::string& copyName) {
  stateEvents_.fetch_add(1, std::memory_order_relaxed);
  {
    // The lock ends with this block, so a listener that reads from this object does not wait for a
    // mutex its own thread holds.
    MutexLock lock(mutex_);
    // Nothing takes inodes out again: both stay in conflict for as long as this object lives.
    conflicted_.insert(original);
    conflicted_.insert(copy);
    remember(conflicts_, "„" + path + "“ wurde auch anderswo geändert; die Fassung von hier liegt daneben als „" +
                             copyName + "“.");
  }
  if (listener_ != nullptr) listener_->conflictCopyMade(path, copyName);
}

bool DomainActivity::inConflict(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return conflicted_.contains(inode);
}

void DomainActivity::itemFailed(std::uint64_t inode, const std::string& text) {
  stateEvents_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  itemErrors_[inode] = text;
}

void DomainActivity::workEnded() {
  MutexLock lock(ends_mutex_);
  ++ends_;
  ended_.notifyAll();
}

std::uint64_t DomainActivity::workEnds() const {
  MutexLock lock(ends_mutex_);
  return ends_;
}

// Returns at once when the count already differs: with 4 seen and one end before this call, ends_
// is 5. The loop absorbs wakeups without an end. Nothing tells the caller whether an end or the
// deadline came, so it has to look at its own condition again.
void DomainActivity::waitForWorkEndAfter(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(ends_mutex_);
  while (ends_ == seen && std::chrono::steady_clock::now() < deadline) ended_.waitUntil(ends_mutex_, deadline);
}

void DomainActivity::itemSent(std::uint64_t inode) {
  stateEvents_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  itemErrors_.erase(inode);
}

std::optional<std::string> DomainActivity::itemError(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  auto it = itemErrors_.find(inode);
  if (it == itemErrors_.end()) return std::nullopt;
  return it->second;
}

// Leaves stateEvents_ alone: the error is the domain's, not an item's.
void DomainActivity::errorStateEntered(const std::string& text) {
  {
    MutexLock lock(mutex_);
    remember(errors_, text);
  }
  if (listener_ != nullptr) listener_->errorStateEntered(text);
}

void DomainActivity::diskFull() {
  const std::string text =
      "Der Datentr\xC3\xA4ger dieses Ger\xC3\xA4ts ist voll: \xC3\x84nderungen warten, bis wieder Platz frei ist.";
  {
    MutexLock lock(mutex_);
    remember(errors_, text);
  }
  if (listener_ != nullptr) listener_->diskFull(text);
}

void DomainActivity::errorStateLeft() {
  if (listener_ != nullptr) listener_->errorStateLeft();
}

std::vector<control::Event> DomainActivity::conflicts() const {
  MutexLock lock(mutex_);
  return {conflicts_.begin(), conflicts_.end()};
}

std::vector<control::Event> DomainActivity::errors() const {
  MutexLock lock(mutex_);
  return {errors_.begin(), errors_.end()};
}

std::string errorTextForPeople(const Error& error) {
  // The error's own description wins over the codes below; an empty one counts as none.
  if (const std::string* text = error.text(kLocalizedDescriptionKey); text != nullptr && !text->empty()) return *text;
  if (error.is(kFileProviderErrorDomain, fp::kNotAuthenticated)) return "Nicht angemeldet: bitte in der App anmelden.";
  if (error.is(kFileProviderErrorDomain, fp::kServerUnreachable)) return "Der Server ist nicht erreichbar.";
  if (error.is(kFileProviderErrorDomain, fp::kCannotSynchronize)) {
    return "Die Datei wurde anderswo geändert und konnte nicht abgeglichen werden.";
  }
  if (error.is(kFileProviderErrorDomain, fp::kNoSuchItem)) return "Das Objekt gibt es auf dem Server nicht mehr.";
  return "Fehler beim Abgleich (" + error.describe() + ").";
}

}  // namespace korvane::daemon
