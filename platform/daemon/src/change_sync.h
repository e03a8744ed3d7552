// ChangeSync: brings one domain's replica up to date with the broker, on its own thread.
//
// A round enumerates the working set's changes from the stored anchor until no more are coming
// and applies each batch, with its new anchor, in one transaction. An expired anchor re-lists the
// whole working set from its start and removes what is gone. Without an anchor, the broker's
// current one is taken (or, when folders were listed already without one, the whole working set
// is listed as after an expired anchor). Rounds run on request (a signal) and every poll
// interval; while the domain is in its error state only the poll interval starts one, as a probe.
//
// The thread also sends the kernel the invalidations that changes cause, so that they never come
// from inside a request handler of the mount.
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
  // Stops the thread (idempotent); afterwards post() only queues.
  void stop() EXCLUDES(mutex_);
  // Asks for a round as soon as possible (ignored while in the error state, see above).
  void request() EXCLUDES(mutex_);
  // Asks for a round even in the error state (the error was just resolved).
  void requestNow() EXCLUDES(mutex_);
  // The next poll round starts no later than `when` (then they follow at the poll interval again).
  void pollBy(std::chrono::steady_clock::time_point when) EXCLUDES(mutex_);
  // Queues invalidations for the sync thread to send.
  void post(Touched touched) EXCLUDES(mutex_);
  // True while a round runs or one was requested and not yet started.
  bool busy() const EXCLUDES(mutex_);

 private:
  void run(std::stop_token stop) EXCLUDES(mutex_);
  void round(std::stop_token stop);
  Status changesFrom(std::string anchor, std::stop_token stop) EXCLUDES(mutex_);
  Status relistWorkingSet(std::stop_token stop) EXCLUDES(mutex_);
  std::optional<SyncAnchor> currentAnchor();
  void flushInvalidations() EXCLUDES(mutex_);
  void applied(Touched touched);

  SyncHost& host_;
  const std::chrono::milliseconds poll_;
  mutable Mutex mutex_;
  CondVar wake_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool forced_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  // The next poll round.
  std::chrono::steady_clock::time_point nextPoll_ GUARDED_BY(mutex_) = std::chrono::steady_clock::time_point::max();
  std::deque<Touched> pending_ GUARDED_BY(mutex_);
  std::shared_ptr<Enumerator> enumerator_ GUARDED_BY(mutex_);  // the working set's, for cancelling
  std::jthread thread_;
};

}  // namespace korvane::daemon
