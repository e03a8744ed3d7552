// Upload: sends one domain's pending local work to the broker, as the pending sender's callee --
// what goes next and beside what, the sends themselves, refusals and conflicts, and sends whose
// answer never came (their records, a kill's aftermath, the search for lost creations). Owns the
// pending sender and its threads.
//
// A send never loses either side: a refusal because the item changed on the broker ends as a
// conflict copy or as a rebase onto the broker's version when that version is a lost send of our
// own, told by the hashes on record.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "activity.h"
#include "clock.h"
#include "change_sync.h"
#include "content_cache.h"
#include "error_state.h"
#include "pending_sender.h"
#include "replica.h"
#include "thread_safety.h"
#include "working_copies.h"

namespace korvane::daemon {

class Upload final : private SendHost {
 public:
  Upload(std::string domainIdentifier, Replica& replica, ReplicatedExtension& extension, const ContentCache& cache,
         WorkingCopies& copies, DomainErrorState& errors, DomainActivity& activity, ChangeSync& sync, Clock& clock)
      : domain_(std::move(domainIdentifier)),
        replica_(replica),
        extension_(extension),
        cache_(cache),
        copies_(copies),
        errors_(errors),
        activity_(activity),
        sync_(sync),
        clock_(clock),
        lastUnansweredSendNs_(clock.nowNs()),
        sender_(static_cast<SendHost&>(*this), clock) {}
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Sends under way when the last run ended are settled from the working copies they read.
  void settleAttemptsOfEarlierRun();
  void start() { sender_.start(); }
  // Cancels what is being sent and stops the sender; what it had not finished stays on record
  // for the next run.
  void stop() { sender_.stop(); }
  // There may be something to send.
  void kick() { sender_.kick(); }
  // A change made here (a file created, closed, moved or removed), and whether it may be sent now.
  // While such changes follow each other closely (a program unpacking or copying many files),
  // sends hold off until they pause, for at most a few seconds: the program then waits for no
  // send's disk and replica work. What is made here is on record and on disk either way.
  void changedHere(bool wake);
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

  // What one pending row means for the look for the next send: taken (now on its way), skipped
  // (not now; look further), or nothing may go now at all.
  enum class Pick { kTaken, kSkipped, kNothingNow };
  Pick consider(const PendingOperation& operation, std::int64_t now, std::optional<std::int64_t>& retryAtNs)
      EXCLUDES(mutex_);
  // Whether the operation's item is being sent already, under its row or another.
  bool sendingLocked(const PendingOperation& operation) const REQUIRES(mutex_);
  void sendDeletion(const PendingOperation& operation, std::stop_token stop);
  // Items moved out of a folder here whose moves are still to be sent are in it on the broker:
  // before the folder's deletion goes, they are moved out there as well. False when the deletion
  // cannot go yet (it is then on record to be tried again).
  bool moveOutOfDeletedFolders(const PendingOperation& deletion, std::stop_token stop);
  // Items the broker still has under the name a creation takes in its folder, with their own moves
  // away still to be sent: moved aside first, or the creation is refused for as long as they wait
  // (a file moved into a new folder that takes the file's old name waits for that very creation).
  // False when the creation cannot go yet (on record to be tried again).
  bool moveAsideFromName(const PendingOperation& creation, const std::string& parentIdentifier,
                         const std::string& name, std::stop_token stop);
  // Moves the item of `move` (on the broker at `remote`) aside in the top folder, under a name of
  // its own; its own move follows from there. False when that failed (`waiting` is then deferred).
  bool moveAside(const PendingOperation& move, const RemoteItem& remote, const PendingOperation& waiting,
                 const char* why, std::stop_token stop);
  // The broker's current record of an item (waits for the extension), or its error.
  Result<RemoteItem> currentRecord(const std::string& identifier, std::stop_token stop);
  // The content a send carried, when a refusal does not tell whether the broker took it.
  struct SentBytes {
    SentAttempt attempt;          // its record as the send began
    std::int64_t generation = 0;  // of the working copy it was read from
  };
  // A send refused because the item changed (-2005) or is gone (-1005) on the broker: resolved
  // without losing either side. False when the refusal is of another kind.
  bool resolveRefusal(const PendingOperation& operation, const ReplicaItem& item, unsigned sent, const Error& error,
                      const std::optional<SentBytes>& bytes, std::stop_token stop);
  // The bytes of a save and move that the broker took before it refused the move: the save is
  // recorded as done (the move is left on record). False when the broker's `remote` content is
  // not those bytes.
  Result<bool> finishTakenSave(const PendingOperation& operation, const ReplicaItem& item, const SentBytes& bytes,
                               const RemoteItem& remote, std::stop_token stop);
  // What a change of the replica made stale goes, and the kernel hears of it.
  void applied(Result<Touched> touched);
  // Takes the broker's answer to a send into the replica. The working copy stops being the file's
  // content if it still holds the bytes that were sent, from the copy of `sentGeneration`.
  Result<Touched> recordAnswer(const PendingOperation& operation, unsigned sent, const std::string& sentIdentifier,
                               const RemoteItem& remote, std::optional<std::int64_t> sentGeneration,
                               const ItemVersion& sentBase) EXCLUDES(mutex_);
  // A content send from `contents` against `base` starts (see Replica::beginAttempt, which also
  // tells ESTALE for a pending record no longer at `pendingGeneration`); its id. A `copy` made for
  // the send alone is hashed at once.
  Result<std::int64_t> beginAttempt(std::uint64_t inode, const std::filesystem::path& contents,
                                    const ReplicaItem& item, const std::string& parentIdentifier, bool creation,
                                    bool copy, std::int64_t pendingGeneration, std::stop_token stop);
  // The send ended without being answered for: hashes what it carried, unless it was `refused`,
  // the same bytes are on record already, or they changed since.
  void settleAttempt(std::int64_t id, const std::filesystem::path& contents, bool refused, std::stop_token stop);
  // Records the hash of the attempt's bytes while `contents` still holds them; otherwise drops the
  // attempt, unless a writer took its hash first.
  void hashOrDropAttempt(const std::filesystem::path& contents, const SentAttempt& attempt, std::stop_token stop);
  // Whether the broker's `remote` version of the item is a save of ours whose answer was lost:
  // bytes of the same size and hash were sent against `base`. Errors are passing ones.
  Result<bool> ownLostSave(std::uint64_t inode, const std::string& identifier, const std::string& base,
                           const RemoteItem& remote, std::stop_token stop);
  // Whether the broker's name and place of the item are where a move sent from here, whose answer
  // never came, put it.
  bool ownLostMove(std::uint64_t inode, const RemoteItem& remote) const;
  // The broker's item holding the name a creation of the item was refused for, if it is that
  // creation itself, made by an attempt whose answer was lost.
  Result<std::optional<RemoteItem>> ownLostCreation(std::uint64_t inode, const ReplicaItem& item, std::stop_token stop);
  // A creation refused for its name: true when that name's item was the creation's own and the
  // row took it over (or the check failed and the send was deferred).
  bool adoptLostCreation(const PendingOperation& operation, const ReplicaItem& item, std::stop_token stop);
  // Items on the broker made by creations whose answers were lost, for files removed or replaced
  // here since, are deleted; looked for after each good round of the change sync.
  void searchLostCreations(std::stop_token stop) EXCLUDES(mutex_);
  static constexpr std::int64_t kLostCreationSearches = 3;
  // How long the broker may still be working on a request whose sender stopped waiting for it (it
  // was killed, or stopped the send, or lost the connection): a creation's item may appear that
  // late, so searches for it count only from then on.
  static constexpr std::chrono::seconds kLostCreationGrace{10};
  // Noted when a send ends without an answer: no lost creation is given up before the grace.
  void noteUnansweredSend() EXCLUDES(mutex_);
  // Whether the broker's content of the item at `version` hashes to one of `hashes`.
  Result<bool> brokerContentIsOneOf(const std::string& identifier, const ItemVersion& version,
                                    const std::vector<std::string>& hashes, std::stop_token stop);
  // A failed send: the error state for -1000 / -1004, and a retry later.
  void sendFailed(const PendingOperation& operation, const Error& error) EXCLUDES(mutex_);
  void sendSucceeded(std::uint64_t inode) EXCLUDES(mutex_);
  // The broker answered but the replica could not take the answer (its disk is full, say), or a
  // send could not even be prepared on this device's disk: every send pauses, longer each time,
  // until an answer is recorded again. Said once in the log.
  void recordingFailed(const Error& error, bool preparing = false) EXCLUDES(mutex_);
  // Ends the pause of the same kind: a recorded answer says nothing of room for a copy to send.
  void recordingWorked(bool preparing = false) EXCLUDES(mutex_);

  const std::string domain_;
  Replica& replica_;
  ReplicatedExtension& extension_;
  const ContentCache& cache_;
  WorkingCopies& copies_;
  DomainErrorState& errors_;
  DomainActivity& activity_;
  ChangeSync& sync_;
  Clock& clock_;

  mutable Mutex mutex_;
  std::map<std::uint64_t, int> failures_ GUARDED_BY(mutex_);  // consecutive failed sends per inode
  // Answers not recorded in a row, and until when sends wait for that (system clock).
  static constexpr std::int64_t kLongestRecordingPauseNs = 30 * kSecondNs;
  int recordingFailures_ GUARDED_BY(mutex_) = 0;
  bool preparingFailed_ GUARDED_BY(mutex_) = false;  // the pause is for a copy to send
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
  // This run's start, or the end of its last send without an answer, if later.
  std::int64_t lastUnansweredSendNs_ GUARDED_BY(mutex_);

  // Last: stopped before anything above goes.
  // Sends hold off while changes here come less than kQuietNs apart, and for at most kLongestHoldNs
  // of one such burst (system clock, like the retry times).
  static constexpr std::int64_t kQuietNs = kSecondNs / 20;
  static constexpr std::int64_t kLongestHoldNs = 2 * kSecondNs;
  std::atomic<std::int64_t> lastChangeNs_{0};
  std::atomic<std::int64_t> burstBeganNs_{0};
  PendingSender sender_;
};

}  // namespace korvane::daemon
