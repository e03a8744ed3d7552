// Upload: sends one domain's pending local work to the broker, as the pending sender's callee.
// This is the scheduling: what goes next and beside what, the hold while changes come in a burst,
// the retries after failures, the pause while answers cannot be recorded (a full disk), and the
// rounds of the change sync that confirm what was sent. One send's life is in send/ (SendJob,
// sendDeletion), the sends whose answer never came in send/lost_sends.h. Owns the pending sender
// and its threads.
//
// A send never loses either side: a refusal because the item changed on the broker ends as a
// conflict copy or as a rebase onto the broker's version when that version is a lost send of our
// own, told by the hashes on record.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "activity.h"
#include "change_sync.h"
#include "clock.h"
#include "content_cache.h"
#include "error_state.h"
#include "pending_sender.h"
#include "replica.h"
#include "send/lost_sends.h"
#include "send/send_context.h"
#include "thread_safety.h"
#include "working_copies.h"

namespace korvane::daemon {

class Upload final : private SendHost, private SendReports {
 public:
  // Every retry, pause and burst is timed by `clock`; `workers` send at once.
  Upload(std::string domainIdentifier, Replica& replica, ReplicatedExtension& extension, const ContentCache& cache,
         WorkingCopies& copies, DomainErrorState& errors, DomainActivity& activity, ChangeSync& sync, Clock& clock,
         int workers = PendingSender::kWorkers)
      : domain_(std::move(domainIdentifier)),
        replica_(replica),
        copies_(copies),
        errors_(errors),
        activity_(activity),
        clock_(clock),
        context_{domain_, replica, extension, cache, copies, activity, sync, clock, static_cast<SendReports&>(*this)},
        lost_(context_),
        sender_(static_cast<SendHost&>(*this), clock, workers) {}
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Sends under way when the last run ended are settled from the working copies they read.
  void settleAttemptsOfEarlierRun() { lost_.settleAttemptsOfEarlierRun(); }
  void start() { sender_.start(); }
  // Cancels what is being sent and stops the sender; what it had not finished stays on record
  // for the next run.
  void stop() { sender_.stop(); }
  // There may be something to send.
  void kick() override { sender_.kick(); }
  // A change made here (a file created, closed, moved or removed), and whether it may be sent now.
  // While such changes follow each other closely (a program unpacking or copying many files),
  // sends hold off until they pause, for at most a few seconds: the program then waits for no
  // send's disk and replica work. What is made here is on record and on disk either way.
  void changedHere(bool wake);
  // A file was renamed to its backup name, and its editor is likely to write it anew under the old
  // name at once (see LocalChanges): nothing goes until that is done, for at most a burst's longest
  // hold, so that the deletion of the broker's item that the rename recorded (the backup stays
  // here) is not sent before the new file takes the item over.
  void holdForRewrite();
  // The new file came (or the rename failed): the hold ends.
  void rewriteBegun();
  // True while a change is being sent, or the sender was woken and has not looked yet.
  bool busy() const { return sender_.busy(); }

  // A round of the change sync is about to ask the broker.
  void roundStarting() EXCLUDES(mutex_);
  // That round completed: what it saw confirms the sends ended before it began; lost creations
  // are looked for.
  void roundSucceeded(std::stop_token stop) EXCLUDES(mutex_);
  // Every send that ended was followed by a good round of the change sync begun after it: a round
  // that asked the broker before a send ended may have brought back what the send changed (a
  // deleted item, an old name), so settled is said only after a round begun since.
  bool confirmedByRound() const EXCLUDES(mutex_);
  // The broker's last answer could not be recorded because the replica's disk is full.
  bool diskFull() const EXCLUDES(mutex_);

 private:
  // --- SendHost ---
  std::optional<PendingOperation> nextToSend(std::optional<std::int64_t>& retryAtNs) override EXCLUDES(mutex_);
  void send(const PendingOperation& operation, std::stop_token stop) override;
  void finished(const PendingOperation& operation) override EXCLUDES(mutex_);
  void idle() override { activity_.workEnded(); }

  // --- SendReports ---
  // A failed send: the error state for -1000 / -1004, and a retry later.
  void sendFailed(const PendingOperation& operation, const Error& error) override EXCLUDES(mutex_);
  void sendSucceeded(std::uint64_t inode) override EXCLUDES(mutex_);
  // The broker answered but the replica could not take the answer (its disk is full, say), or a
  // send could not even be prepared on this device's disk: every send pauses, longer each time,
  // until an answer is recorded again. Said once in the log.
  void recordingFailed(const Error& error, PauseFor what) override EXCLUDES(mutex_);
  // Ends the pause of the same kind: a recorded answer says nothing of room for a copy to send.
  void recordingWorked(PauseFor what) override EXCLUDES(mutex_);
  bool sending(std::uint64_t inode) const override EXCLUDES(mutex_);

  // Whether nothing may go now: the error state, a send that goes alone, the pause, a burst of
  // changes here. `retryAtNs` is lowered to when that ends, when it ends by itself.
  bool holdsEverything(std::int64_t now, std::optional<std::int64_t>& retryAtNs) EXCLUDES(mutex_);
  // What one pending row means for the look for the next send: taken (now on its way), skipped
  // (not now; look further), or nothing may go now at all.
  enum class Pick { kTaken, kSkipped, kNothingNow };
  Pick consider(const PendingOperation& operation, std::int64_t now, std::optional<std::int64_t>& retryAtNs)
      EXCLUDES(mutex_);
  // Whether the operation's item is being sent already, under its row or another.
  bool sendingLocked(const PendingOperation& operation) const REQUIRES(mutex_);

  const std::string domain_;
  Replica& replica_;
  WorkingCopies& copies_;
  DomainErrorState& errors_;
  DomainActivity& activity_;
  Clock& clock_;
  const SendContext context_;
  LostSends lost_;

  mutable Mutex mutex_;
  std::map<std::uint64_t, int> failures_ GUARDED_BY(mutex_);  // consecutive failed sends per inode
  // Answers not recorded in a row, and until when sends wait for that (the clock's time).
  int recordingFailures_ GUARDED_BY(mutex_) = 0;
  PauseFor pausedFor_ GUARDED_BY(mutex_) = PauseFor::kAnswers;
  // The pause was said in the log; said again only after the disk had room once more (a few
  // answers recorded on a disk still full do not make a new episode).
  bool pauseSaid_ GUARDED_BY(mutex_) = false;
  bool recordingDiskFull_ GUARDED_BY(mutex_) = false;
  std::int64_t recordingBlockedUntilNs_ GUARDED_BY(mutex_) = 0;
  // Operations handed to the sender: inode and the identifier on record.
  std::map<std::uint64_t, std::string> sending_ GUARDED_BY(mutex_);
  bool exclusiveSending_ GUARDED_BY(mutex_) = false;  // one of them must go alone
  // Sends ended so far, and how many had ended when the last good round of the change sync began.
  std::uint64_t sendsEnded_ GUARDED_BY(mutex_) = 0;
  std::uint64_t roundBeganAfter_ GUARDED_BY(mutex_) = 0;
  std::uint64_t syncedThrough_ GUARDED_BY(mutex_) = 0;
  std::uint64_t roundBeganAfterReplaced_ GUARDED_BY(mutex_) = 0;  // the replica's replacedMark() then

  // Last: stopped before anything above goes.
  // The last change here and the start of its burst (the clock's time; see burstHoldsUntil).
  std::atomic<std::int64_t> lastChangeNs_{0};
  std::atomic<std::int64_t> burstBeganNs_{0};
  std::atomic<std::int64_t> rewriteHeldUntilNs_{0};  // see holdForRewrite
  PendingSender sender_;
};

}  // namespace korvane::daemon
