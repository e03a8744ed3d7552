#include "upload.h"

#include <algorithm>
#include <cerrno>

#include "errno_map.h"
#include "log.h"
#include "send/send_decisions.h"
#include "send/send_job.h"

namespace korvane::daemon {

namespace {

void lowerTo(std::optional<std::int64_t>& retryAtNs, std::int64_t when) {
  retryAtNs = std::min(retryAtNs.value_or(when), when);
}

}  // namespace

// --- rounds of the change sync ---

void Upload::roundStarting() {
  const std::uint64_t replaced = replica_.replacedMark();
  MutexLock lock(mutex_);
  roundBeganAfter_ = sendsEnded_;
  roundBeganAfterReplaced_ = replaced;
}

void Upload::roundSucceeded(std::stop_token stop) {
  std::uint64_t replacedSeen = 0;
  {
    MutexLock lock(mutex_);
    syncedThrough_ = roundBeganAfter_;
    replacedSeen = roundBeganAfterReplaced_;
  }
  // This round saw the broker after those answers: nothing older than them can come any more.
  replica_.forgetReplacedBefore(replacedSeen);
  kick();
  lost_.searchLostCreations(stop);
  // What no creation from here stands for any more is shown.
  context_.applied(replica_.releaseHeldBack());
}

bool Upload::confirmedByRound() const {
  MutexLock lock(mutex_);
  return syncedThrough_ == sendsEnded_;
}

// --- what goes next ---

bool Upload::holdsEverything(std::int64_t now, std::optional<std::int64_t>& retryAtNs) {
  if (errors_.active()) return true;  // resumed by the error's resolution or a good round
  {
    MutexLock lock(mutex_);
    if (exclusiveSending_) return true;
    // The broker's last answer could not be recorded: nothing goes until the pause is over (each
    // send would only be answered again, and not recorded again).
    if (now < recordingBlockedUntilNs_) {
      lowerTo(retryAtNs, recordingBlockedUntilNs_);
      return true;
    }
  }
  if (const std::int64_t until = rewriteHeldUntilNs_.load(std::memory_order_relaxed); now < until) {
    lowerTo(retryAtNs, until);
    return true;
  }
  // A burst of changes here goes once it pauses (a lone change at once).
  if (auto until = burstHoldsUntil(now, lastChangeNs_.load(std::memory_order_relaxed),
                                   burstBeganNs_.load(std::memory_order_relaxed))) {
    lowerTo(retryAtNs, *until);
    return true;
  }
  return false;
}

std::optional<PendingOperation> Upload::nextToSend(std::optional<std::int64_t>& retryAtNs) {
  const std::int64_t now = clock_.nowNs();
  if (holdsEverything(now, retryAtNs)) return std::nullopt;
  // Page by page: while many files are being written, the first few rows usually hold the next to
  // go, and reading every row on each look would hold the replica up for the writers.
  constexpr int kPage = 32;
  for (std::int64_t after = 0;;) {
    const auto page = replica_.pendingOperationsAfter(after, kPage);
    if (page.empty()) return std::nullopt;
    // Work waits while the disk is full: what the log keeps is for the answers of sends already
    // under way and for changes here that need no space.
    if (after == 0 && !replica_.roomToGrow(diskFull())) {
      recordingFailed(errorFromErrno(ENOSPC, FileOperation::kWrite), PauseFor::kAnswers);
      MutexLock lock(mutex_);
      lowerTo(retryAtNs, recordingBlockedUntilNs_);
      return std::nullopt;
    }
    for (const auto& operation : page) {
      switch (consider(operation, now, retryAtNs)) {
        case Pick::kTaken:
          return operation;
        case Pick::kNothingNow:
          return std::nullopt;
        case Pick::kSkipped:
          break;
      }
    }
    after = page.back().sequence;
  }
}

void Upload::changedHere(bool wake) {
  const std::int64_t now = clock_.nowNs();
  if (now - lastChangeNs_.exchange(now, std::memory_order_relaxed) >= kQuietNs) {
    burstBeganNs_.store(now, std::memory_order_relaxed);
  }
  if (wake) kick();
}

void Upload::holdForRewrite() {
  rewriteHeldUntilNs_.store(clock_.nowNs() + kLongestHoldNs, std::memory_order_relaxed);
}

void Upload::rewriteBegun() { rewriteHeldUntilNs_.store(0, std::memory_order_relaxed); }

Upload::Pick Upload::consider(const PendingOperation& operation, std::int64_t now,
                              std::optional<std::int64_t>& retryAtNs) {
  {
    MutexLock lock(mutex_);
    if (sendingLocked(operation)) return Pick::kSkipped;
  }
  // Bytes that may have been cut short by a power loss go nowhere until they are written again.
  if (operation.bytesUntrusted) return Pick::kSkipped;
  if (operation.notBeforeNs > now) {
    lowerTo(retryAtNs, operation.notBeforeNs);
    return Pick::kSkipped;
  }
  bool alongside = false;
  if ((operation.kinds & pending::kDelete) == 0) {
    auto item = replica_.item(operation.inode);
    if (!item) {
      // Its row went without its record (nothing is left to send of it but a deletion).
      if (auto dropped = replica_.dropPending(operation, ~pending::kDelete); !dropped) {
        log::warning("domain %s: cannot drop the record of an item gone here: %s\n", domain_.c_str(),
                     dropped.error().describe().c_str());
      }
      return Pick::kSkipped;
    }
    // A new item goes after its folder has been created.
    auto parent = replica_.item(item->parent);
    if (!parent || isLocalIdentifier(parent->remote.identifier)) return Pick::kSkipped;
    if ((operation.kinds & pending::kContent) != 0 && copies_.heldByWriters(operation.inode)) return Pick::kSkipped;
    alongside = goesAlongside(operation.kinds, item->remote.folder);
  }
  MutexLock lock(mutex_);
  if (exclusiveSending_ || (!alongside && !sending_.empty())) return Pick::kNothingNow;
  if (sendingLocked(operation)) return Pick::kSkipped;  // another worker took it meanwhile
  sending_.emplace(operation.inode, operation.identifier);
  exclusiveSending_ = !alongside;
  copies_.sendBegins(operation.inode);
  return Pick::kTaken;
}

bool Upload::sendingLocked(const PendingOperation& operation) const {
  // An item whose identity another row took over (an editor's safe save) may still be on its way
  // under its old row: the new one waits for that answer, against which its bytes are then sent.
  return sending_.contains(operation.inode) ||
         std::ranges::any_of(sending_, [&](const auto& each) { return each.second == operation.identifier; });
}

bool Upload::sending(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return sending_.contains(inode);
}

void Upload::finished(const PendingOperation& operation) {
  {
    MutexLock lock(mutex_);
    ++sendsEnded_;
    sending_.erase(operation.inode);
    if (sending_.empty()) exclusiveSending_ = false;
  }
  copies_.sendEnds(operation.inode);
}

// --- one send ---

void Upload::send(const PendingOperation& operation, std::stop_token stop) {
  // The record changed after it was picked (a file moved over another took over that item's
  // identity, say): the record as it is now is picked afresh. Sent as picked, its old kinds would
  // go with the new identity, a creation of an item the broker has, and that item be lost here.
  // A deletion picked from a list read before another worker carried it out may find the next
  // deletion under its key: sent again, its answer ("no such item") would take that one's record.
  if (auto current = replica_.pendingFor(operation.inode);
      !current || current->generation != operation.generation || current->kinds != operation.kinds ||
      current->identifier != operation.identifier || current->base != operation.base) {
    return;
  }
  if ((operation.kinds & pending::kDelete) != 0) return sendDeletion(context_, lost_, operation, stop);
  SendJob(context_, lost_, operation, stop).run();
}

// --- outcomes: retries and pauses ---

void Upload::sendSucceeded(std::uint64_t inode) {
  {
    MutexLock lock(mutex_);
    failures_.erase(inode);
  }
  activity_.itemSent(inode);
}

void Upload::sendFailed(const PendingOperation& operation, const Error& error) {
  errors_.note(error);
  activity_.itemFailed(operation.inode, errorTextForPeople(error));
  int failures = 0;
  {
    MutexLock lock(mutex_);
    failures = ++failures_[operation.inode];
  }
  const std::int64_t delay = retryDelayNs(failures, retryAfterSeconds(error));
  log::warning("domain %s: sending a change failed (retrying): %s\n", domain_.c_str(), error.describe().c_str());
  // A retry time that cannot be recorded would make the retry come at once, and again.
  if (auto deferred = replica_.deferPending(operation.inode, clock_.nowNs() + delay); !deferred) {
    recordingFailed(deferred.error(), PauseFor::kAnswers);
  }
}

void Upload::recordingFailed(const Error& error, PauseFor what) {
  const bool full = errnoFor(error) == ENOSPC;
  bool first = false;
  {
    MutexLock lock(mutex_);
    ++recordingFailures_;
    first = !pauseSaid_;
    pauseSaid_ = true;
    pausedFor_ = what;
    recordingDiskFull_ = full;
    recordingBlockedUntilNs_ = clock_.nowNs() + recordingPauseNs(recordingFailures_);
  }
  if (!first) return;
  // Said once, not at every try: the sends wait for the replica, which tries again by itself.
  if (full) activity_.diskFull();
  const bool copies = what == PauseFor::kCopies;
  log::warning("domain %s: cannot %s (%s%s); sending waits until the %s can be written again\n", domain_.c_str(),
               copies ? "copy a file to send" : "record the broker's answers", error.describe().c_str(),
               full ? ": the disk is full" : "", copies ? "cache" : "replica");
}

bool Upload::diskFull() const {
  MutexLock lock(mutex_);
  return recordingDiskFull_;
}

void Upload::recordingWorked(PauseFor what) {
  {
    MutexLock lock(mutex_);
    if (recordingFailures_ == 0 || pausedFor_ != what) return;
    if (!recordingDiskFull_ || replica_.roomToGrow(true)) pauseSaid_ = false;
    recordingFailures_ = 0;
    recordingDiskFull_ = false;
    recordingBlockedUntilNs_ = 0;
    if (pauseSaid_) return;
  }
  log::notice("domain %s: the broker's answers are recorded again; sending goes on\n", domain_.c_str());
}

}  // namespace korvane::daemon
