// ChangeSync: brings one domain's replica up to date with the broker, on its own thread.
//
// A round enumerates the working set's changes from the stored anchor until no more are coming
// and applies each batch, with its new anchor, in one transaction. An expired anchor re-lists the
// whole working set from its start and removes what is gone. Without an anchor, the broker's
// current one is taken (or, when folders were listed already without one, the whole working set
// is listed as after an expired anchor). Rounds run on request (a signal) and every poll
// interval; while the domain is in its error state only the poll interval starts one, as a probe.
//
// Every change applied to the replica, whoever applied it, is acted on by one rule (applied()):
// the content it made stale goes at once, and from this thread (never from inside a request
// handler of the mount) the kernel's caches are invalidated and Keeping looks again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>

#include "korvane/error.h"
#include "korvane/extension.h"
#include "replica.h"
#include "thread_safety.h"

namespace korvane::daemon {

class SyncHost {
 public:
  virtual ~SyncHost() = default;
  virtual ReplicatedExtension& extension() = 0;
  virtual Replica& replica() = 0;
  // Removes content made stale by a change; runs on the thread that applied the change.
  virtual void dropContent(const Touched& touched) = 0;
  // Sends the kernel's invalidations; runs on the sync thread.
  virtual void invalidate(const Touched& touched) = 0;
  // A change may have left something to fetch for what is kept on this device (a pinned file's
  // newer version, a new file in a pinned folder); runs on the sync thread.
  virtual void mayNeedFetching() = 0;
  virtual bool inErrorState() const = 0;
  // An extension error of a round; the host decides whether it is the domain's error state.
  virtual void roundFailed(const Error& error) = 0;
  // A round is about to ask the broker.
  virtual void roundStarting() = 0;
  // A round completed without error.
  virtual void roundSucceeded(std::stop_token stop) = 0;
  // A round ended, well or not, and busy() turned false unless another was asked for meanwhile.
  virtual void roundEnded() {}
};

class ChangeSync {
 public:
  ChangeSync(SyncHost& host, std::chrono::milliseconds pollInterval);
  // Stops the thread; a round in flight is cancelled and waited for.
  ~ChangeSync() EXCLUDES(mutex_);
  ChangeSync(const ChangeSync&) = delete;
  ChangeSync& operator=(const ChangeSync&) = delete;

  void start();
  // Stops the thread (idempotent); afterwards applied() and post() only queue what is for it.
  void stop() EXCLUDES(mutex_);
  // Asks for a round as soon as possible (ignored while in the error state, see above).
  void request() EXCLUDES(mutex_);
  // Asks for a round even in the error state (the error was just resolved).
  void requestNow() EXCLUDES(mutex_);
  // The next poll round starts no later than `when` (then they follow at the poll interval again).
  void pollBy(std::chrono::steady_clock::time_point when) EXCLUDES(mutex_);
  // The rule for what follows a change applied to the replica (see Touched), whoever applied it --
  // a round, a listing, a download, a send's answer, a change made through the mount:
  //  - now, on the caller's thread, the content it made stale or removed goes (the host's
  //    dropContent, which keeps what a working copy, a handle or a send still needs): before
  //    anything can fetch the item again;
  //  - from the sync thread, the kernel's caches of its entries and inodes are invalidated, unless
  //    the kernel made the change itself (`kernelKnows`: a request of the mount), and
  //  - when it dropped content or changed names, Keeping is woken, whoever made it: a pinned file's
  //    newer version, a new file in a pinned folder or one moved into it is fetched without waiting
  //    for Keeping's next look.
  static constexpr bool kKernelKnows = true;
  void applied(Touched touched, bool kernelKnows = false) EXCLUDES(mutex_);
  // The part of applied() that follows from the sync thread, for a caller that dropped the stale
  // content itself (WorkingCopies::dropStale), or dropped none: the cache's own evictions.
  void post(Touched touched) EXCLUDES(mutex_);
  // True while a round runs or one was requested and not yet started.
  bool busy() const EXCLUDES(mutex_);

 private:
  void run(std::stop_token stop) EXCLUDES(mutex_);
  void round(std::stop_token stop);
  Status changesFrom(std::string anchor, std::stop_token stop) EXCLUDES(mutex_);
  Status relistWorkingSet(std::stop_token stop) EXCLUDES(mutex_);
  std::optional<SyncAnchor> currentAnchor();
  // A change applied by this thread: applied(), and its invalidations sent at once.
  void appliedHere(Touched touched) EXCLUDES(mutex_);
  void queue(Touched touched, bool tellKernel) EXCLUDES(mutex_);
  void flushInvalidations() EXCLUDES(mutex_);

  SyncHost& host_;
  const std::chrono::milliseconds poll_;
  mutable Mutex mutex_;
  CondVar wake_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool forced_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  // The next poll round.
  std::chrono::steady_clock::time_point nextPoll_ GUARDED_BY(mutex_) = std::chrono::steady_clock::time_point::max();
  // What changes did, for the kernel (unless it knows) and Keeping.
  struct Queued {
    Touched touched;
    bool tellKernel = true;
  };
  std::deque<Queued> pending_ GUARDED_BY(mutex_);
  std::shared_ptr<Enumerator> enumerator_ GUARDED_BY(mutex_);  // the working set's, for cancelling
  std::jthread thread_;
};

}  // namespace korvane::daemon
