/*
 * Runs the thread that pulls changes from the extension into the replica and passes on what
 * follows from them. Other threads ask for rounds or queue touched items; run() sleeps until one
 * of these or the poll is due. A round reads the change feed or a full listing, and collectors
 * turn the extension's callbacks into results the thread waits for. The flags, poll time, queue
 * and current enumerator are shared under mutex_, which is not held while a round runs.
 */
#include "change_sync.h"

#include <algorithm>
#include <cstdio>

#include "korvane/try.h"
#include "waiter.h"

namespace korvane::daemon {

namespace {

constexpr std::int64_t kBatchSize = 100;

struct Batch {
  std::vector<RemoteItem> updated;
  std::vector<std::string> deleted;
  std::string anchor;
  bool moreComing = false;
};

// Gathers the callbacks of one enumerateChanges call into a Batch. Finishing moves the batch out,
// so each call needs a fresh collector.
class ChangeCollector final : public ChangeObserver {
 public:
  void didUpdateItems(std::vector<ItemPtr> items) override {
    for (const auto& item : items) {
      if (item) batch_.updated.push_back(RemoteItem::from(*item));
    }
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    for (auto& identifier : identifiers) batch_.deleted.push_back(std::move(identifier.value));
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    batch_.anchor = std::move(anchor);
    batch_.moreComing = moreComing;
    done_.set(Result<Batch>(std::move(batch_)));
  }
  void finishEnumeratingWithError(Error error) override { done_.set(fail(std::move(error))); }
  std::optional<std::int64_t> suggestedBatchSize() const override { return kBatchSize; }

  OneShot<Result<Batch>>& done() { return done_; }

 private:
  Batch batch_;  // only touched by the one enumeration task
  OneShot<Result<Batch>> done_;
};

struct Page {
  std::vector<RemoteItem> items;
  std::optional<korvane::Page> next;
};

class PageCollector final : public EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<ItemPtr> items) override {
    for (const auto& item : items) {
      if (item) page_.items.push_back(RemoteItem::from(*item));
    }
  }
  void finishEnumeratingUpToPage(std::optional<korvane::Page> next) override {
    page_.next = std::move(next);
    done_.set(Result<Page>(std::move(page_)));
  }
  void finishEnumeratingWithError(Error error) override { done_.set(fail(std::move(error))); }
  std::optional<std::int64_t> suggestedPageSize() const override { return kBatchSize; }

  OneShot<Result<Page>>& done() { return done_; }

 private:
  Page page_;
  OneShot<Result<Page>> done_;
};

// Whether a change may have left Keeping something to fetch: content dropped (a pinned file's
// newer version is wanted), or names changed (a new file in a pinned folder, or one moved there).
bool leavesSomethingToFetch(const Touched& touched) {
  return !touched.droppedContent.empty() || !touched.entries.empty();
}

}  // namespace

ChangeSync::ChangeSync(SyncHost& host, std::chrono::milliseconds pollInterval) : host_(host), poll_(pollInterval) {}

ChangeSync::~ChangeSync() { stop(); }

// The stop is requested before the wakeup, so run() sees it on waking; invalidating the enumerator
// cancels an enumeration in flight. A second call finds nothing to join. The sync thread must not
// call this, as it would join itself.
void ChangeSync::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      MutexLock lock(mutex_);
      if (enumerator_) enumerator_->invalidate();
    }
    wake_.notifyAll();
    thread_.join();
  }
}

void ChangeSync::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void ChangeSync::request() {
  {
    MutexLock lock(mutex_);
    // A flag, not a count: several requests before a round starts give one round, and one made
    // during a round gives another after it.
    requested_ = true;
  }
  wake_.notifyAll();
}

void ChangeSync::requestNow() {
  {
    MutexLock lock(mutex_);
    requested_ = true;
    forced_ = true;
  }
  wake_.notifyAll();
}

void ChangeSync::pollBy(std::chrono::steady_clock::time_point when) {
  {
    MutexLock lock(mutex_);
    // Only brings the poll forward: with the next one due in 60 s, a time 10 s away replaces it
    // and one 90 s away changes nothing.
    if (when >= nextPoll_) return;
    nextPoll_ = when;
  }
  wake_.notifyAll();
}

void ChangeSync::applied(Touched touched, bool kernelKnows) {
  // Has to come before queue(), which takes touched away and may lead Keeping to fetch the item
  // again.
  host_.dropContent(touched);
  queue(std::move(touched), !kernelKnows);
}

void ChangeSync::post(Touched touched) { queue(std::move(touched), true); }

void ChangeSync::queue(Touched touched, bool tellKernel) {
  // The kernel is told only when there is an entry or inode to name. An eviction of inode 7 is
  // queued for the kernel alone; the same inode touched through the mount, with no content
  // dropped, is not queued at all.
  const bool forKernel = tellKernel && (!touched.entries.empty() || !touched.inodes.empty());
  if (!forKernel && !leavesSomethingToFetch(touched)) return;
  {
    MutexLock lock(mutex_);
    pending_.push_back(Queued{std::move(touched), forKernel});
  }
  wake_.notifyAll();
}

bool ChangeSync::busy() const {
  MutexLock lock(mutex_);
  return running_ || requested_;
}

void ChangeSync::flushInvalidations() {
  for (;;) {
    Queued next;
    {
      MutexLock lock(mutex_);
      if (pending_.empty()) return;
      // Taken out one at a time so that the host is called without the lock; whatever is queued
      // meanwhile is handled by the same loop, in order.
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    if (next.tellKernel) host_.invalidate(next.touched);
    if (leavesSomethingToFetch(next.touched)) host_.mayNeedFetching();
  }
}

void ChangeSync::appliedHere(Touched touched) {
  applied(std::move(touched));
  flushInvalidations();
}

void ChangeSync::run(std::stop_token stop) {
  {
    MutexLock lock(mutex_);
    // nextPoll_ starts at the largest time point; the minimum keeps an earlier time that pollBy()
    // set before the thread ran.
    nextPoll_ = std::min(nextPoll_, std::chrono::steady_clock::now() + poll_);
  }
  while (!stop.stop_requested()) {
    bool polled = false;
    {
      mutex_.lock();
      // Until a request, invalidations to send, or the poll, which pollBy may bring forward.
      while (!stop.stop_requested() && !requested_ && pending_.empty() &&
             std::chrono::steady_clock::now() < nextPoll_) {
        // When pollBy() changes nextPoll_, the inner loop ends and the outer one measures against
        // the new time.
        const auto due = nextPoll_;
        while (!(requested_ || !pending_.empty() || nextPoll_ != due)) {
          if (!wake_.waitUntil(mutex_, stop, due)) break;  // stopped, or due
        }
      }
      if (stop.stop_requested()) {
        mutex_.unlock();
        return;
      }
      polled = std::chrono::steady_clock::now() >= nextPoll_;
      // Woken for the queue alone: it is sent without asking the broker, and the poll time stays.
      if (!requested_ && !polled) {
        mutex_.unlock();
        flushInvalidations();
        continue;
      }
      // Counted from the start of the round, so that the round itself may ask for an earlier one.
      if (polled) nextPoll_ = std::chrono::steady_clock::now() + poll_;
      // In the error state a request does not reach the broker; only the poll interval probes.
      if (!polled && !forced_ && host_.inErrorState()) {
        // Dropped, not kept: a request left set would end the wait at once and spin this loop
        // until the next poll.
        requested_ = false;
        mutex_.unlock();
        continue;
      }
      // Cleared under the same lock that sets running_, so busy() shows no gap, and a request from
      // here on counts for another round.
      requested_ = false;
      forced_ = false;
      running_ = true;
      mutex_.unlock();
    }
    flushInvalidations();
    host_.roundStarting();
    round(stop);
    flushInvalidations();
    {
      MutexLock lock(mutex_);
      running_ = false;
    }
    host_.roundEnded();
  }
}

// Gives nothing both when there is no enumerator and when the extension has no anchor. The
// callback shares ownership of done, which therefore lives as long as the callback does.
std::optional<SyncAnchor> ChangeSync::currentAnchor() {
  auto enumerator = host_.extension().enumeratorForContainer(kWorkingSetContainerItemIdentifier);
  if (!enumerator || !*enumerator) return std::nullopt;
  auto done = std::make_shared<OneShot<std::optional<SyncAnchor>>>();
  (*enumerator)->currentSyncAnchor([done](std::optional<SyncAnchor> anchor) { done->set(std::move(anchor)); });
  return done->wait();
}

void ChangeSync::round(std::stop_token stop) {
  Status result;
  if (auto anchor = host_.replica().anchor()) {
    result = changesFrom(*anchor, stop);
    if (!result && result.error().is(kFileProviderErrorDomain, fp::kSyncAnchorExpired)) result = relistWorkingSet(stop);
  } else if (host_.replica().itemCount() > 1 || host_.replica().item(kRootInode)->listed) {
    // What was listed without an anchor may have changed since; just taking the current anchor
    // would skip those changes.
    result = relistWorkingSet(stop);
  } else {
    auto current = currentAnchor();
    if (current) {
      // Nothing was listed yet, so there is nothing to catch up on and storing the anchor is the
      // whole round.
      result = host_.replica().setAnchor(*current);
    } else {
      // The anchor request reports no error: probe with a change enumeration to learn why.
      result = changesFrom("", stop);
    }
  }
  // A cancelled round is reported neither as success nor as failure, so the host does not take the
  // cancellation for an error.
  if (stop.stop_requested()) return;
  if (result) {
    host_.roundSucceeded(stop);
  } else {
    host_.roundFailed(result.error());
  }
}

Status ChangeSync::changesFrom(std::string anchor, std::stop_token stop) {
  KORVANE_ASSIGN_OR_RETURN(auto enumerator, host_.extension().enumeratorForContainer(kWorkingSetContainerItemIdentifier));
  {
    MutexLock lock(mutex_);
    enumerator_ = enumerator;
  }
  for (;;) {
    auto collector = std::make_shared<ChangeCollector>();
    enumerator->enumerateChanges(collector, anchor);
    auto batch = collector->done().wait(stop, [&] { enumerator->invalidate(); });
    if (!batch) return fail(std::move(batch.error()));
    KORVANE_ASSIGN_OR_RETURN(auto touched, host_.replica().applyChanges(batch->updated, batch->deleted, batch->anchor));
    appliedHere(std::move(touched));
    // Batches already applied stay when a later one fails: if the third fails, the next round
    // starts from the second's anchor.
    if (!batch->moreComing || stop.stop_requested()) return {};
    anchor = batch->anchor;
  }
}

Status ChangeSync::relistWorkingSet(std::stop_token stop) {
  // The anchor is taken before the listing starts, so that whatever changes meanwhile comes again
  // through the change feed.
  auto anchor = currentAnchor();
  // No anchor to be had: the change feed from its start is the next best thing (and a probe).
  if (!anchor) return changesFrom("", stop);
  KORVANE_ASSIGN_OR_RETURN(auto enumerator, host_.extension().enumeratorForContainer(kWorkingSetContainerItemIdentifier));
  {
    MutexLock lock(mutex_);
    enumerator_ = enumerator;
  }
  // All pages are gathered before any is applied: the full listing also removes what it lacks, so
  // a part of it would remove items that still exist.
  std::vector<RemoteItem> all;
  korvane::Page page = kInitialPageSortedByName;
  for (;;) {
    auto collector = std::make_shared<PageCollector>();
    enumerator->enumerateItems(collector, page);
    auto result = collector->done().wait(stop, [&] { enumerator->invalidate(); });
    if (!result) return fail(std::move(result.error()));
    std::move(result->items.begin(), result->items.end(), std::back_inserter(all));
    if (!result->next || stop.stop_requested()) break;
    page = *result->next;
  }
  // An incomplete listing is thrown away; round() checks the stop itself and does not report this
  // result as success.
  if (stop.stop_requested()) return {};
  KORVANE_ASSIGN_OR_RETURN(auto touched, host_.replica().applyFullListing(all, *anchor));
  appliedHere(std::move(touched));
  return {};
}

}  // namespace korvane::daemon
