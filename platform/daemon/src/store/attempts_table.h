// The attempts table (sends whose answers may have been lost, each of one kind) and the held table
// (what the broker shows that a creation from here most likely made).
//
// An attempt is keyed as its item's pending record is (see store/pending_table.h): by the row's
// inode, or by the key of the deletion that took its saves along.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/error.h"
#include "replica.h"
#include "store/replica_db.h"

namespace korvane::daemon::store {

// Stored in the `kind` column; numbered once, never reused.
enum class AttemptKind : int {
  kSave = 1,      // bytes of an item the broker has, against `base`
  kCreation = 2,  // a new item, with its bytes, under `name` in `parent`
  kMove = 3,      // no bytes: the item's new place and name
};

// The kind of a send as the sender describes it (SentAttempt keeps no kind of its own): a move
// says so, a save names the version it was made against, and a creation has none.
AttemptKind kindOf(const SentAttempt& attempt);

class AttemptsTable {
 public:
  static Result<std::int64_t> begin(ReplicaDb& db, std::int64_t key, const SentAttempt& attempt) REQUIRES(db.mutex());
  // The hash of the bytes sent; nullopt drops the record (see Replica::settleAttempt).
  static Status settle(ReplicaDb& db, std::int64_t id, const std::optional<std::string>& sha256) REQUIRES(db.mutex());
  static Status dropUnhashed(ReplicaDb& db, std::int64_t id) REQUIRES(db.mutex());
  // With key 0, every attempt; (key, attempt) ordered by id.
  static std::vector<std::pair<std::uint64_t, SentAttempt>> list(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  static Status drop(ReplicaDb& db, std::int64_t key, AttemptKind kind) REQUIRES(db.mutex());
  static Status dropAll(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  // The attempts of `kind` (every kind without one) under `from` are under `to` from now on.
  static Status rekey(ReplicaDb& db, std::int64_t from, std::int64_t to, std::optional<AttemptKind> kind)
      REQUIRES(db.mutex());
  // Saves and moves of items with neither a row nor a record any more: of no use.
  static Status dropOrphans(ReplicaDb& db) REQUIRES(db.mutex());
  // Creations whose answers were lost, of items no longer being created (gone, another item's now,
  // or kept on this device only).
  static Result<std::int64_t> lostCreationCount(ReplicaDb& db) REQUIRES(db.mutex());
  static Status dropCreations(ReplicaDb& db, std::int64_t key, const std::string& parent, const std::string& name)
      REQUIRES(db.mutex());
  // Creations at the name of items with no row any more, or kept on this device only.
  static Status dropLostCreationsAt(ReplicaDb& db, const std::string& parent, const std::string& name)
      REQUIRES(db.mutex());
  // One more search for what the creation made; the number so far (0 for no such attempt).
  static Result<std::int64_t> countSearch(ReplicaDb& db, std::int64_t id) REQUIRES(db.mutex());
  // Whether a creation attempt stands for a file of this name, place and size.
  static bool creationStandsFor(ReplicaDb& db, const RemoteItem& item) REQUIRES(db.mutex());

  // --- held back ---
  static Status hold(ReplicaDb& db, const RemoteItem& item) REQUIRES(db.mutex());
  static Status release(ReplicaDb& db, const std::string& identifier) REQUIRES(db.mutex());
  static Status releaseAll(ReplicaDb& db) REQUIRES(db.mutex());
  static std::vector<RemoteItem> held(ReplicaDb& db) REQUIRES(db.mutex());
};

}  // namespace korvane::daemon::store
