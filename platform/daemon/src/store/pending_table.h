// The pending table: one record of local work per key, written by ONE upsert (PendingTable::write).
//
// A record's key (the `inode` column) is the row's inode while a row stands for the item; the
// deletion of an identity that no row holds any more (a file moved over another, what a creation
// made for a file gone since) is keyed below zero. Only the helpers here know that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/error.h"
#include "replica.h"
#include "store/replica_db.h"

namespace korvane::daemon::store {

// A set of pending::k* kinds.
class PendingKinds {
 public:
  constexpr PendingKinds() = default;
  constexpr explicit PendingKinds(unsigned bits) : bits_(bits) {}
  constexpr unsigned bits() const { return bits_; }
  constexpr bool has(unsigned kind) const { return (bits_ & kind) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr PendingKinds with(unsigned kinds) const { return PendingKinds(bits_ | kinds); }
  constexpr PendingKinds without(unsigned kinds) const { return PendingKinds(bits_ & ~kinds); }
  constexpr bool operator==(const PendingKinds&) const = default;

 private:
  unsigned bits_ = 0;
};

// The key of the record of the row `inode` (see the file's comment; deletions of identities no row
// holds get theirs from nextDeletionKey).
inline std::int64_t keyOf(std::uint64_t inode) { return static_cast<std::int64_t>(inode); }

// What a write puts on record.
struct PendingWrite {
  std::int64_t key = 0;
  PendingKinds kinds;
  std::string identifier;
  ItemVersion base;
  // Where the broker has the item while its move is to be sent; nullopt keeps what is on record.
  std::optional<std::string> fromParent;
};

// How a write meets a record already there.
enum class KindsMerge {
  kAdd,      // the new kinds join those on record (one more change of the same item)
  kReplace,  // the record says only this from now on (the item's identity or fate changed)
};
enum class PendingChange {
  // A change made here: the generation moves on (a send picked from the record before is of older
  // work) and the record is due now, whatever deferral its earlier work had.
  kLocal,
  // The answer of a send turns what is on record into other work (see Replica::finishSent's
  // creation whose row went meanwhile): no change was made here, so the generation stays, and a
  // deferral of the record's earlier work, which the broker's refusals set, stands.
  kFromAnswer,
};

class PendingTable {
 public:
  // The one insert-or-update of a record; a new record starts at generation 0 and is due now.
  static Status write(ReplicaDb& db, const PendingWrite& write, KindsMerge merge, PendingChange change)
      REQUIRES(db.mutex());
  // A key for the deletion of an identity no row holds: below every key on record, so below zero.
  // A key is free again once the deletion that had it is done; what was sent under it then (its
  // attempts) is the caller's to drop.
  static Result<std::int64_t> nextDeletionKey(ReplicaDb& db) REQUIRES(db.mutex());

  static std::optional<PendingOperation> find(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  static std::vector<PendingOperation> all(ReplicaDb& db) REQUIRES(db.mutex());
  static std::vector<PendingOperation> after(ReplicaDb& db, std::int64_t sequence, int limit) REQUIRES(db.mutex());
  static std::vector<PendingOperation> movesStillIn(ReplicaDb& db, const std::string& deleted) REQUIRES(db.mutex());
  static bool has(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  static bool identifierPending(ReplicaDb& db, const std::string& identifier) REQUIRES(db.mutex());
  static bool deletionPending(ReplicaDb& db, const std::string& identifier) REQUIRES(db.mutex());
  static std::optional<PendingOperation> deletionOf(ReplicaDb& db, const std::string& identifier)
      REQUIRES(db.mutex());
  static Result<std::int64_t> count(ReplicaDb& db) REQUIRES(db.mutex());
  static Result<std::int64_t> sendableCount(ReplicaDb& db) REQUIRES(db.mutex());
  // Keys of records that stand for rows (not deletions keyed below zero).
  static Result<std::vector<std::uint64_t>> rowInodes(ReplicaDb& db) REQUIRES(db.mutex());
  // The record's generation; nullopt without one.
  static std::optional<std::int64_t> generation(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  // The record's kinds and from_parent; nullopt without one.
  static std::optional<std::pair<PendingKinds, std::string>> kindsAndOrigin(ReplicaDb& db, std::int64_t key)
      REQUIRES(db.mutex());

  static Status remove(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  // Takes `kinds` from the record at `key` while it is still of `identifier`; an emptied one goes.
  static Status dropKinds(ReplicaDb& db, std::int64_t key, const std::string& identifier, PendingKinds kinds)
      REQUIRES(db.mutex());
  // Records of rows gone that were no deletions (the deletion of a folder stands for its subtree).
  static Status dropOrphans(ReplicaDb& db) REQUIRES(db.mutex());
  // The deletions of `identifier` under other keys than `key`, nothing else on record.
  static Status dropDeletionsOf(ReplicaDb& db, const std::string& identifier, std::int64_t key) REQUIRES(db.mutex());
  // What is left of the record once a send was answered: `kinds` for the item now `identifier`; a
  // move still to be sent goes from `brokerParent`. Due now.
  static Status leave(ReplicaDb& db, std::int64_t key, PendingKinds kinds, const std::string& identifier,
                      const std::string& brokerParent) REQUIRES(db.mutex());
  // The record, if any, turns into the creation of the new local item `identifier` (the broker's
  // item is gone); not written for an item without one.
  static Status restartAsCreation(ReplicaDb& db, std::int64_t key, const std::string& identifier)
      REQUIRES(db.mutex());
  static Status rebase(ReplicaDb& db, std::int64_t key, const ItemVersion& base) REQUIRES(db.mutex());
  // A deletion of `identifier` on record against `sentBase` names `saved` instead.
  static Status rebaseDeletion(ReplicaDb& db, const std::string& identifier, const ItemVersion& sentBase,
                               const ItemVersion& saved) REQUIRES(db.mutex());
  static Status moveFrom(ReplicaDb& db, std::int64_t key, const std::string& brokerParent) REQUIRES(db.mutex());
  static Status defer(ReplicaDb& db, std::int64_t key, std::int64_t notBeforeNs) REQUIRES(db.mutex());
  static Status clearDeferrals(ReplicaDb& db) REQUIRES(db.mutex());
  // The bytes of the item's working copy changed in this boot / are on stable storage.
  static Status markBytesChanged(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
  static Status markBytesDurable(ReplicaDb& db, std::int64_t key) REQUIRES(db.mutex());
};

}  // namespace korvane::daemon::store
