// LostSends: sends whose answer never came (the broker or the daemon stopped while they were under
// way) -- their records settled, an earlier run's too, and what they left on the broker recognised
// as this daemon's own work instead of another side's change: lost saves, moves and creations.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "send/send_context.h"
#include "thread_safety.h"

namespace korvane::daemon {

class LostSends {
 public:
  explicit LostSends(const SendContext& context) : context_(context), lastUnansweredNs_(context.clock.nowNs()) {}
  LostSends(const LostSends&) = delete;
  LostSends& operator=(const LostSends&) = delete;

  // Sends under way when the last run ended are settled from the working copies they read.
  void settleAttemptsOfEarlierRun();
  // A send ended without being answered for: hashes what it carried, unless it was `refused`, the
  // same bytes are on record already, or they changed since.
  void settleUnanswered(std::int64_t id, const std::filesystem::path& contents, bool refused, std::stop_token stop);
  // Noted when a creation ends without an answer: no lost creation is given up before the grace.
  void noteUnansweredSend() EXCLUDES(mutex_);

  // Whether the broker's `remote` version of the item is a save of ours whose answer was lost:
  // bytes of the same size and hash were sent against `base`. Errors are passing ones.
  Result<bool> ownLostSave(std::uint64_t inode, const std::string& identifier, const std::string& base,
                           const RemoteItem& remote, std::stop_token stop);
  // Whether the broker's name and place of the item are where a move sent from here, whose answer
  // never came, put it.
  bool ownLostMove(std::uint64_t inode, const RemoteItem& remote) const;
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

 private:
  // Records the hash of the attempt's bytes while `contents` still holds them; otherwise drops the
  // attempt, unless a writer took its hash first.
  void hashOrDropAttempt(const std::filesystem::path& contents, const SentAttempt& attempt, std::stop_token stop);
  // The broker's item holding the name a creation of the item was refused for, if it is that
  // creation itself, made by an attempt whose answer was lost.
  Result<std::optional<RemoteItem>> ownLostCreation(std::uint64_t inode, const ReplicaItem& item, std::stop_token stop);

  // One creation attempt looked for: found (and deleted, or taken by a program since), not found,
  // or the look failed and is made again after the next round.
  enum class Search { kFound, kNotFound, kFailed };
  Search searchOne(std::uint64_t inode, const SentAttempt& attempt, std::stop_token stop);
  // Among the replica's rows of its folder, and among what is held back from view there.
  Search searchAmongRows(std::uint64_t inode, const SentAttempt& attempt, std::stop_token stop);
  Search searchAmongHeldBack(const SentAttempt& attempt, std::stop_token stop);

  void settle(std::int64_t id, const std::optional<std::string>& sha256, const char* why);

  const SendContext& context_;
  mutable Mutex mutex_;
  // This run's start, or the end of its last creation without an answer, if later (the clock's).
  std::int64_t lastUnansweredNs_ GUARDED_BY(mutex_);
};

}  // namespace korvane::daemon
