/*
 * Stores the local work still to be sent as rows of the pending table, at most one per key, each
 * holding a set of kind bits, the item's identifier and the version the work is based on. Changes
 * enter through one upsert; narrower updates then trim, rebase, defer or drop the record as sends
 * are answered. Three columns carry the coordination: `sequence` gives the reading order,
 * `generation` rises with local changes so an older send can be told apart, and `not_before_ns`
 * holds a deferral. `bytes_boot` separately tracks whether changed content reached stable storage.
 * The functions rely on the caller holding the database mutex.
 */
#include "store/pending_table.h"

#include <string>

#include "korvane/try.h"
#include "sqlite_statements.h"

namespace korvane::daemon::store {

namespace {

// A record of content whose bytes changed in another boot and were never made durable since.
std::string bytesUntrusted() {
  // The IS NOT NULL term makes the expression 0, not NULL, for a record without a boot.
  // sendableCount depends on that: NOT NULL is NULL in SQL, which would leave such records out of
  // its count.
  return "((kinds & " + std::to_string(pending::kContent) + ") != 0 AND bytes_boot IS NOT NULL AND " +
         ofAnotherBoot("bytes_boot") + ")";
}

// SELECT ... FROM pending `rest`, the columns read by readRecord.
std::string selectRecords(const char* rest) {
  // readRecord reads these columns by position, so both must change together. `rest` is pasted in
  // as it is and should hold only fixed text, with values bound as parameters.
  return "SELECT sequence, inode, kinds, identifier, base_content, base_metadata, generation, not_before_ns, " +
         bytesUntrusted() + " FROM pending " + rest;
}

// Needs a statement standing on a row. A key below zero wraps in the unsigned inode, -1 becoming
// 18446744073709551615, and keyOf turns it back into -1.
PendingOperation readRecord(const Statement& s) {
  PendingOperation out;
  out.sequence = s.integer(0);
  out.inode = static_cast<std::uint64_t>(s.integer(1));
  out.kinds = static_cast<unsigned>(s.integer(2));
  out.identifier = s.text(3);
  out.base = ItemVersion{s.text(4), s.text(5)};
  out.generation = s.integer(6);
  out.notBeforeNs = s.integer(7);
  out.bytesUntrusted = s.integer(8) != 0;
  return out;
}

std::vector<PendingOperation> readRecords(Statement& s) {
  std::vector<PendingOperation> out;
  while (s.next()) out.push_back(readRecord(s));
  return out;
}

// Widens before any sign can appear: a set top bit binds as 2147483648, not as a negative number.
std::int64_t bits(unsigned kinds) { return std::int64_t{kinds}; }

// The upsert's text for one effect; each effect keeps its own text prepared in the cache.
std::string upsertText(KindsMerge merge, PendingChange change) {
  // ?6 is used directly in the update because excluded.from_parent has already been turned from
  // NULL into '', which would erase the origin on record. Adding kinds is a bitwise or, so 1 on
  // record and 4 written give 5, while identifier and base are replaced in either merge.
  // `sequence` and `bytes_boot` are not set, so a rewritten record keeps its place in the order
  // and its durability mark.
  return std::string("INSERT INTO pending(inode, kinds, identifier, base_content, base_metadata, from_parent)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, coalesce(?6, ''))"
                     " ON CONFLICT(inode) DO UPDATE SET ") +
         (merge == KindsMerge::kAdd ? "kinds = kinds | excluded.kinds" : "kinds = excluded.kinds") +
         ", identifier = excluded.identifier, base_content = excluded.base_content,"
         " base_metadata = excluded.base_metadata, from_parent = coalesce(?6, from_parent)" +
         (change == PendingChange::kLocal ? ", generation = generation + 1, not_before_ns = 0" : "");
}

}  // namespace

Status PendingTable::write(ReplicaDb& db, const PendingWrite& write, KindsMerge merge, PendingChange change) {
  static const std::string kAddLocal = upsertText(KindsMerge::kAdd, PendingChange::kLocal);
  static const std::string kAddFromAnswer = upsertText(KindsMerge::kAdd, PendingChange::kFromAnswer);
  static const std::string kReplaceLocal = upsertText(KindsMerge::kReplace, PendingChange::kLocal);
  static const std::string kReplaceFromAnswer = upsertText(KindsMerge::kReplace, PendingChange::kFromAnswer);
  const std::string& sql = merge == KindsMerge::kAdd
                               ? (change == PendingChange::kLocal ? kAddLocal : kAddFromAnswer)
                               : (change == PendingChange::kLocal ? kReplaceLocal : kReplaceFromAnswer);
  Statement s(db.statements(), sql.c_str());
  s.bind(1, write.key)
      .bind(2, bits(write.kinds.bits()))
      .bind(3, write.identifier)
      .bind(4, write.base.contentVersion)
      .bind(5, write.base.metadataVersion);
  if (write.fromParent) {
    s.bind(6, *write.fromParent);
  } else {
    // NULL means no origin was given and keeps the stored one; an empty string would overwrite it.
    s.bindNull(6);
  }
  return s.run();
}

Result<std::int64_t> PendingTable::nextDeletionKey(ReplicaDb& db) {
  // With no records, or only keys 5 and 9, this gives -1; with -3 and 7 it gives -4. The key is
  // not reserved: until a record is written under it, a second call returns the same one.
  Statement key(db.statements(), "SELECT min(0, coalesce(min(inode), 0)) - 1 FROM pending");
  // An aggregate without GROUP BY yields one row even on an empty table, so no row means the read
  // failed.
  if (!key.next()) return fail(db.lastError(SQLITE_ERROR));
  return key.integer(0);
}

std::optional<PendingOperation> PendingTable::find(ReplicaDb& db, std::int64_t key) {
  static const std::string kSql = selectRecords("WHERE inode = ?1");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, key);
  if (!s.next()) return std::nullopt;
  return readRecord(s);
}

std::vector<PendingOperation> PendingTable::all(ReplicaDb& db) {
  static const std::string kSql = selectRecords("ORDER BY sequence");
  Statement s(db.statements(), kSql.c_str());
  return readRecords(s);
}

std::vector<PendingOperation> PendingTable::after(ReplicaDb& db, std::int64_t sequence, int limit) {
  // The bound is strict, so passing the last sequence received continues with the next record. A
  // negative limit means no limit in SQLite.
  static const std::string kSql = selectRecords("WHERE sequence > ?1 ORDER BY sequence LIMIT ?2");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, sequence).bind(2, std::int64_t{limit});
  return readRecords(s);
}

std::vector<PendingOperation> PendingTable::movesStillIn(ReplicaDb& db, const std::string& deleted) {
  // Finds moves whose origin is `deleted` or another identifier with a deletion on record. Only
  // the direct origin is compared; folders further up are not walked. Records that also carry
  // kCreate are skipped, and the length test keeps an empty origin from matching an empty
  // identifier.
  static const std::string kSql = selectRecords(
      "WHERE (kinds & ?1) != 0 AND (kinds & ?2) = 0 AND length(from_parent) > 0"
      " AND (from_parent = ?3 OR from_parent IN (SELECT identifier FROM pending WHERE (kinds & ?4) != 0))"
      " ORDER BY sequence");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, bits(pending::kMove)).bind(2, bits(pending::kCreate)).bind(3, deleted).bind(4, bits(pending::kDelete));
  return readRecords(s);
}

bool PendingTable::has(ReplicaDb& db, std::int64_t key) {
  Statement s(db.statements(), "SELECT 1 FROM pending WHERE inode = ?1");
  s.bind(1, key);
  return s.next();
}

bool PendingTable::identifierPending(ReplicaDb& db, const std::string& identifier) {
  // Searches by identifier rather than key, so it also finds deletions keyed below zero.
  Statement s(db.statements(), "SELECT 1 FROM pending WHERE identifier = ?1");
  s.bind(1, identifier);
  return s.next();
}

bool PendingTable::deletionPending(ReplicaDb& db, const std::string& identifier) {
  Statement s(db.statements(), "SELECT 1 FROM pending WHERE identifier = ?1 AND (kinds & ?2) != 0");
  s.bind(1, identifier).bind(2, bits(pending::kDelete));
  return s.next();
}

std::optional<PendingOperation> PendingTable::deletionOf(ReplicaDb& db, const std::string& identifier) {
  static const std::string kSql = selectRecords("WHERE identifier = ?1 AND (kinds & ?2) != 0");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, identifier).bind(2, bits(pending::kDelete));
  if (!s.next()) return std::nullopt;
  return readRecord(s);
}

Result<std::int64_t> PendingTable::count(ReplicaDb& db) {
  Statement s(db.statements(), "SELECT count(*) FROM pending");
  return s.single();
}

Result<std::int64_t> PendingTable::sendableCount(ReplicaDb& db) {
  // Deferred records are counted too, since `not_before_ns` plays no part here.
  static const std::string kSql = "SELECT count(*) FROM pending WHERE NOT " + bytesUntrusted();
  Statement s(db.statements(), kSql.c_str());
  return s.single();
}

Result<std::vector<std::uint64_t>> PendingTable::rowInodes(ReplicaDb& db) {
  // Deletions keyed below zero stand for no row.
  Statement s(db.statements(), "SELECT inode FROM pending WHERE inode > 0");
  std::vector<std::uint64_t> out;
  for (;;) {
    // A read that fails partway returns its error instead of the inodes gathered so far, so a
    // short list is not mistaken for the whole.
    KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
    if (!row) return out;
    out.push_back(static_cast<std::uint64_t>(s.integer(0)));
  }
}

std::optional<std::int64_t> PendingTable::generation(ReplicaDb& db, std::int64_t key) {
  Statement s(db.statements(), "SELECT generation FROM pending WHERE inode = ?1");
  s.bind(1, key);
  if (!s.next()) return std::nullopt;
  return s.integer(0);
}

std::optional<std::pair<PendingKinds, std::string>> PendingTable::kindsAndOrigin(ReplicaDb& db, std::int64_t key) {
  Statement s(db.statements(), "SELECT kinds, from_parent FROM pending WHERE inode = ?1");
  s.bind(1, key);
  if (!s.next()) return std::nullopt;
  return std::pair{PendingKinds(static_cast<unsigned>(s.integer(0))), s.text(1)};
}

Status PendingTable::remove(ReplicaDb& db, std::int64_t key) {
  Statement s(db.statements(), "DELETE FROM pending WHERE inode = ?1");
  s.bind(1, key);
  return s.run();
}

Status PendingTable::dropKinds(ReplicaDb& db, std::int64_t key, const std::string& identifier, PendingKinds kinds) {
  // The identifier test protects a record that has since passed to another identity. Dropping 1
  // from 5 leaves 4 and the record stays; dropping 1 from 1 leaves 0, and the second statement
  // deletes it.
  Statement clear(db.statements(), "UPDATE pending SET kinds = kinds & ~?1 WHERE inode = ?2 AND identifier = ?3");
  clear.bind(1, bits(kinds.bits())).bind(2, key).bind(3, identifier);
  KORVANE_RETURN_IF_ERROR(clear.run());
  Statement gone(db.statements(), "DELETE FROM pending WHERE inode = ?1 AND kinds = 0");
  gone.bind(1, key);
  return gone.run();
}

Status PendingTable::dropOrphans(ReplicaDb& db) {
  // Deletions are exempt because their row is normally gone already, and those keyed below zero
  // never had one.
  Statement s(db.statements(), "DELETE FROM pending WHERE (kinds & ?1) = 0 AND inode NOT IN (SELECT inode FROM items)");
  s.bind(1, bits(pending::kDelete));
  return s.run();
}

Status PendingTable::dropDeletionsOf(ReplicaDb& db, const std::string& identifier, std::int64_t key) {
  // Kinds are compared for equality, not by bit, so a record that holds a deletion along with
  // other work stays.
  Statement s(db.statements(), "DELETE FROM pending WHERE identifier = ?1 AND kinds = ?2 AND inode != ?3");
  s.bind(1, identifier).bind(2, bits(pending::kDelete)).bind(3, key);
  return s.run();
}

Status PendingTable::leave(ReplicaDb& db, std::int64_t key, PendingKinds kinds, const std::string& identifier,
                           const std::string& brokerParent) {
  // The origin is cleared when no move remains, so movesStillIn cannot match a stale one. Base and
  // generation stay as they are. Empty `kinds` are stored as 0 without deleting the record;
  // dropKinds and remove are the ways to delete one.
  Statement s(db.statements(),
              "UPDATE pending SET kinds = ?1, identifier = ?2, not_before_ns = 0,"
              " from_parent = CASE WHEN ?1 & ?4 THEN ?5 ELSE '' END WHERE inode = ?3");
  s.bind(1, bits(kinds.bits())).bind(2, identifier).bind(3, key).bind(4, bits(pending::kMove)).bind(5, brokerParent);
  return s.run();
}

Status PendingTable::restartAsCreation(ReplicaDb& db, std::int64_t key, const std::string& identifier) {
  // The base is emptied because a new item has no broker version to build on. Raising the
  // generation marks a send picked earlier as older work.
  Statement s(db.statements(),
              "UPDATE pending SET kinds = ?1, identifier = ?2, base_content = '', base_metadata = '',"
              " generation = generation + 1, not_before_ns = 0 WHERE inode = ?3");
  s.bind(1, bits(pending::kCreate | pending::kContent)).bind(2, identifier).bind(3, key);
  return s.run();
}

Status PendingTable::rebase(ReplicaDb& db, std::int64_t key, const ItemVersion& base) {
  // The generation stays, because a new base is not a change made here.
  Statement s(db.statements(),
              "UPDATE pending SET base_content = ?1, base_metadata = ?2, not_before_ns = 0 WHERE inode = ?3");
  s.bind(1, base.contentVersion).bind(2, base.metadataVersion).bind(3, key);
  return s.run();
}

Status PendingTable::rebaseDeletion(ReplicaDb& db, const std::string& identifier, const ItemVersion& sentBase,
                                    const ItemVersion& saved) {
  // Only a deletion still based on the sent content version is moved on: with "v1" sent and "v2"
  // saved, one based on "v1" now names "v2", while one based on "v3" is untouched. The metadata
  // version is not compared, and a deferral stands.
  Statement s(db.statements(),
              "UPDATE pending SET base_content = ?1, base_metadata = ?2"
              " WHERE identifier = ?3 AND (kinds & ?4) != 0 AND base_content = ?5");
  s.bind(1, saved.contentVersion)
      .bind(2, saved.metadataVersion)
      .bind(3, identifier)
      .bind(4, bits(pending::kDelete))
      .bind(5, sentBase.contentVersion);
  return s.run();
}

Status PendingTable::moveFrom(ReplicaDb& db, std::int64_t key, const std::string& brokerParent) {
  Statement s(db.statements(), "UPDATE pending SET not_before_ns = 0, from_parent = ?1 WHERE inode = ?2");
  s.bind(1, brokerParent).bind(2, key);
  return s.run();
}

Status PendingTable::defer(ReplicaDb& db, std::int64_t key, std::int64_t notBeforeNs) {
  // Lasts until a later local write, rebase, leave, moveFrom or clearDeferrals sets it back to 0.
  Statement s(db.statements(), "UPDATE pending SET not_before_ns = ?1 WHERE inode = ?2");
  s.bind(1, notBeforeNs).bind(2, key);
  return s.run();
}

Status PendingTable::clearDeferrals(ReplicaDb& db) {
  return db.execute("UPDATE pending SET not_before_ns = 0 WHERE not_before_ns != 0");
}

Status PendingTable::markBytesChanged(ReplicaDb& db, std::int64_t key) {
  // The boot must already be in `state`: without it the subselect is NULL, which reads as durable.
  Statement s(db.statements(),
              "UPDATE pending SET bytes_boot = (SELECT value FROM state WHERE key = 'boot') WHERE inode = ?1");
  s.bind(1, key);
  return s.run();
}

Status PendingTable::markBytesDurable(ReplicaDb& db, std::int64_t key) {
  // The NULL test spares a write when the bytes are already marked durable. A later change to them
  // needs markBytesChanged again.
  Statement s(db.statements(), "UPDATE pending SET bytes_boot = NULL WHERE inode = ?1 AND bytes_boot IS NOT NULL");
  s.bind(1, key);
  return s.run();
}

}  // namespace korvane::daemon::store
