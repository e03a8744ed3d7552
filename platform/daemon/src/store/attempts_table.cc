/*
 * Keeps the SQL for the attempts and held tables. An attempt is inserted before its answer is
 * known, then settled with a hash, or deleted; later calls list it, move it to another key, count
 * searches for it or drop it. A NULL sha256 marks a record with no hash yet, and several queries
 * turn on that. Callers hold the database's mutex throughout, and each method borrows its
 * statement from the shared cache for the length of the call.
 */
#include "store/attempts_table.h"

#include "korvane/try.h"
#include "sqlite_statements.h"
#include "store/items_table.h"

namespace korvane::daemon::store {

namespace {

std::int64_t column(AttemptKind kind) { return static_cast<std::int64_t>(kind); }

}  // namespace

// The move flag is tested first, so a move stays a move whether or not it names a base.
AttemptKind kindOf(const SentAttempt& attempt) {
  if (attempt.move) return AttemptKind::kMove;
  return attempt.base.empty() ? AttemptKind::kCreation : AttemptKind::kSave;
}

Result<std::int64_t> AttemptsTable::begin(ReplicaDb& db, std::int64_t key, const SentAttempt& attempt) {
  Statement s(db.statements(),
              "INSERT INTO attempts(inode, kind, base, size, modified_ns, changed_ns, parent, name, sha256)"
              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  s.bind(1, key)
      .bind(2, column(kindOf(attempt)))
      .bind(3, attempt.base)
      .bind(4, attempt.size)
      .bind(5, attempt.modifiedNs)
      .bind(6, attempt.changedNs)
      .bind(7, attempt.parentIdentifier)
      .bind(8, attempt.name);
  if (attempt.sha256) {
    s.bind(9, *attempt.sha256);
  } else {
    // Bound explicitly as NULL, the value that dropUnhashed() and lostCreationCount() test for.
    s.bindNull(9);
  }
  KORVANE_RETURN_IF_ERROR(s.run());
  // The id is that of the connection's latest insert, so the mutex must stay held from the insert
  // to here.
  return db.lastInsertId();
}

Status AttemptsTable::settle(ReplicaDb& db, std::int64_t id, const std::optional<std::string>& sha256) {
  if (!sha256) {
    Statement s(db.statements(), "DELETE FROM attempts WHERE id = ?1");
    s.bind(1, id);
    return s.run();
  }
  Statement s(db.statements(), "UPDATE attempts SET sha256 = ?1 WHERE id = ?2");
  s.bind(1, *sha256).bind(2, id);
  return s.run();
}

// The hash test is part of the delete itself, so a record already settled with a hash stays, and
// dropping it here is a successful no-op.
Status AttemptsTable::dropUnhashed(ReplicaDb& db, std::int64_t id) {
  Statement s(db.statements(), "DELETE FROM attempts WHERE id = ?1 AND sha256 IS NULL");
  s.bind(1, id);
  return s.run();
}

// Key 0 turns the filter off: with ?1 = 0 the first half of the WHERE is true for every row, while
// with 42 only rows of inode 42 pass. A failed read is logged by next() and ends the list with
// what was read so far.
std::vector<std::pair<std::uint64_t, SentAttempt>> AttemptsTable::list(ReplicaDb& db, std::int64_t key) {
  Statement s(db.statements(),
              "SELECT id, inode, kind, base, size, modified_ns, changed_ns, sha256, parent, name FROM attempts"
              " WHERE ?1 = 0 OR inode = ?1 ORDER BY id");
  s.bind(1, key);
  std::vector<std::pair<std::uint64_t, SentAttempt>> out;
  while (s.next()) {
    SentAttempt attempt;
    attempt.id = s.integer(0);
    // Only the move flag is restored from the kind; kindOf() tells a save from a creation by the
    // base again.
    attempt.move = s.integer(2) == column(AttemptKind::kMove);
    attempt.base = s.text(3);
    attempt.size = s.integer(4);
    attempt.modifiedNs = s.integer(5);
    attempt.changedNs = s.integer(6);
    if (!s.isNull(7)) attempt.sha256 = s.text(7);
    attempt.parentIdentifier = s.text(8);
    attempt.name = s.text(9);
    out.emplace_back(static_cast<std::uint64_t>(s.integer(1)), std::move(attempt));
  }
  return out;
}

Status AttemptsTable::drop(ReplicaDb& db, std::int64_t key, AttemptKind kind) {
  Statement s(db.statements(), "DELETE FROM attempts WHERE inode = ?1 AND kind = ?2");
  s.bind(1, key).bind(2, column(kind));
  return s.run();
}

Status AttemptsTable::dropAll(ReplicaDb& db, std::int64_t key) {
  Statement s(db.statements(), "DELETE FROM attempts WHERE inode = ?1");
  s.bind(1, key);
  return s.run();
}

Status AttemptsTable::rekey(ReplicaDb& db, std::int64_t from, std::int64_t to, std::optional<AttemptKind> kind) {
  Statement s(db.statements(), "UPDATE attempts SET inode = ?1 WHERE inode = ?2 AND (?3 = 0 OR kind = ?3)");
  // 0 can stand for "every kind" because the kinds are numbered from 1. With kMove, ?3 is 3 and
  // only moves change their key.
  s.bind(1, to).bind(2, from).bind(3, kind ? column(*kind) : 0);
  return s.run();
}

// Creations are left out on purpose: those whose item has no row are what lostCreationCount()
// counts. The test against `pending` spares saves filed under a deletion's key, which need not
// have a row in items.
Status AttemptsTable::dropOrphans(ReplicaDb& db) {
  Statement s(db.statements(),
              "DELETE FROM attempts WHERE kind IN (?1, ?2) AND inode NOT IN (SELECT inode FROM items)"
              " AND inode NOT IN (SELECT inode FROM pending)");
  s.bind(1, column(AttemptKind::kSave)).bind(2, column(AttemptKind::kMove));
  return s.run();
}

// The LEFT JOIN keeps attempts whose item has no row, with items.inode as NULL. instr() answers 1
// when the identifier starts with the local prefix, 0 when it lacks it and more when it comes
// later, so anything but 1 means the item no longer has a local identifier. Attempts without a
// hash are not counted.
Result<std::int64_t> AttemptsTable::lostCreationCount(ReplicaDb& db) {
  Statement s(db.statements(),
              "SELECT count(*) FROM attempts LEFT JOIN items ON items.inode = attempts.inode"
              " WHERE attempts.sha256 IS NOT NULL AND attempts.kind = ?2"
              " AND (items.inode IS NULL OR instr(items.identifier, CAST(?1 AS BLOB)) != 1 OR items.local_only != 0)");
  s.bind(1, std::string(kLocalIdentifierPrefix)).bind(2, column(AttemptKind::kCreation));
  return s.single();
}

// Place and name must match as well as the key, so a creation of the same item sent under another
// name keeps its record. Texts are bound as blobs, which SQLite never finds equal to TEXT values;
// this matches because begin() stores them through the same bind.
Status AttemptsTable::dropCreations(ReplicaDb& db, std::int64_t key, const std::string& parent,
                                    const std::string& name) {
  Statement s(db.statements(), "DELETE FROM attempts WHERE inode = ?1 AND kind = ?4 AND parent = ?2 AND name = ?3");
  s.bind(1, key).bind(2, parent).bind(3, name).bind(4, column(AttemptKind::kCreation));
  return s.run();
}

Status AttemptsTable::dropLostCreationsAt(ReplicaDb& db, const std::string& parent, const std::string& name) {
  // The subquery lists the items that are not local-only. An attempt is spared if its inode is
  // among them, so both a missing row and a local-only one let it go.
  Statement s(db.statements(),
              "DELETE FROM attempts WHERE kind = ?3 AND parent = ?1 AND name = ?2"
              " AND inode NOT IN (SELECT inode FROM items WHERE local_only = 0)");
  s.bind(1, parent).bind(2, name).bind(3, column(AttemptKind::kCreation));
  return s.run();
}

// RETURNING gives the value after the update, so a count going from 2 to 3 answers 3. It is
// stepped by hand because run() would not tell a row from the end, and the end here means that no
// attempt has this id.
Result<std::int64_t> AttemptsTable::countSearch(ReplicaDb& db, std::int64_t id) {
  Statement s(db.statements(), "UPDATE attempts SET searches = searches + 1 WHERE id = ?1 RETURNING searches");
  s.bind(1, id);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return s.integer(0);
  if (rc == SQLITE_DONE) return std::int64_t{0};
  return fail(db.lastError(rc));
}

// One matching row is enough, with or without a hash. A failed read is logged and answers false,
// like no match.
bool AttemptsTable::creationStandsFor(ReplicaDb& db, const RemoteItem& item) {
  Statement s(db.statements(), "SELECT 1 FROM attempts WHERE kind = ?4 AND parent = ?1 AND name = ?2 AND size = ?3");
  s.bind(1, item.parentIdentifier).bind(2, item.filename).bind(3, item.size).bind(4, column(AttemptKind::kCreation));
  return s.next();
}

// A row that clashes on a unique key is replaced whole instead of failing the insert.
Status AttemptsTable::hold(ReplicaDb& db, const RemoteItem& item) {
  Statement s(db.statements(),
              "INSERT OR REPLACE INTO held(identifier, parent_identifier, name, size, content_version, metadata_version,"
              " capabilities, content_type) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, item.identifier)
      .bind(2, item.parentIdentifier)
      .bind(3, item.filename)
      .bind(4, item.size)
      .bind(5, item.version.contentVersion)
      .bind(6, item.version.metadataVersion)
      .bind(7, item.capabilities)
      .bind(8, item.contentType);
  return s.run();
}

Status AttemptsTable::release(ReplicaDb& db, const std::string& identifier) {
  Statement s(db.statements(), "DELETE FROM held WHERE identifier = ?1");
  s.bind(1, identifier);
  return s.run();
}

Status AttemptsTable::releaseAll(ReplicaDb& db) { return db.execute("DELETE FROM held"); }

std::vector<RemoteItem> AttemptsTable::held(ReplicaDb& db) {
  Statement s(db.statements(),
              "SELECT identifier, parent_identifier, name, size, content_version, metadata_version, capabilities,"
              " content_type FROM held ORDER BY identifier");
  std::vector<RemoteItem> out;
  while (s.next()) {
    RemoteItem item;
    item.identifier = s.text(0);
    item.parentIdentifier = s.text(1);
    item.filename = s.text(2);
    item.size = s.integer(3);
    item.version = ItemVersion{s.text(4), s.text(5)};
    // Undoes the signed storage: a value with the top bit set is kept as a negative integer, and
    // the cast brings back the same bits.
    item.capabilities = static_cast<std::uint64_t>(s.integer(6));
    item.contentType = s.text(7);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace korvane::daemon::store
