#include "store/schema.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errno_map.h"
#include "log.h"
#include "korvane/try.h"
#include "sqlite_statements.h"

namespace korvane::daemon::store {

namespace {

struct Migration {
  int version;
  // Statements, run in order. A creation says IF NOT EXISTS: a replica recognised by its tables
  // (see recognisedVersion) may hold a table of a later step already, made by a build that failed
  // to open it after that (see kFeatures).
  std::span<const char* const> statements;
};

// 1: the items, with the working set's anchor and the boot in `state`.
constexpr const char* kItems[] = {
    "CREATE TABLE IF NOT EXISTS items("
    " inode INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " identifier BLOB NOT NULL UNIQUE,"
    " parent_identifier BLOB NOT NULL,"
    " remote_name BLOB NOT NULL,"
    " folder INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " content_version BLOB NOT NULL,"
    " metadata_version BLOB NOT NULL,"
    " capabilities INTEGER NOT NULL,"
    " content_type BLOB NOT NULL,"
    " listed INTEGER NOT NULL DEFAULT 0,"
    " materialised_version BLOB,"
    " changed_ns INTEGER NOT NULL,"
    " used_ns INTEGER NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS items_by_name ON items(parent, name)",
    "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value BLOB NOT NULL)",
};

// 2: local changes waiting to be sent, one record per item (deletions keyed below zero).
constexpr const char* kPending[] = {
    "CREATE TABLE IF NOT EXISTS pending("
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " inode INTEGER NOT NULL UNIQUE,"
    " kinds INTEGER NOT NULL,"
    " identifier BLOB NOT NULL,"
    " base_content BLOB NOT NULL DEFAULT '',"
    " base_metadata BLOB NOT NULL DEFAULT '',"
    " generation INTEGER NOT NULL DEFAULT 0,"
    " not_before_ns INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS pending_by_identifier ON pending(identifier)",
};

// 3: content sends whose answers may have been lost.
constexpr const char* kAttempts[] = {
    "CREATE TABLE IF NOT EXISTS attempts("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " inode INTEGER NOT NULL,"
    " base BLOB NOT NULL,"
    " size INTEGER NOT NULL,"
    " modified_ns INTEGER NOT NULL,"
    " changed_ns INTEGER NOT NULL,"
    " sha256 TEXT)",
    "CREATE INDEX IF NOT EXISTS attempts_by_inode ON attempts(inode)",
};

// 4: creations among them, with the place and name they were sent under, and how often what a
// lost one made was searched for.
constexpr const char* kCreationAttempts[] = {
    "ALTER TABLE attempts ADD COLUMN parent BLOB NOT NULL DEFAULT ''",
    "ALTER TABLE attempts ADD COLUMN name BLOB NOT NULL DEFAULT ''",
    "ALTER TABLE attempts ADD COLUMN searches INTEGER NOT NULL DEFAULT 0",
};

// 5: moves among them (no bytes, only the place).
constexpr const char* kMoveAttempts[] = {
    "ALTER TABLE attempts ADD COLUMN move INTEGER NOT NULL DEFAULT 0",
};

// 6: a folder's subfolders are counted for its link count.
constexpr const char* kFoldersByParent[] = {
    "CREATE INDEX IF NOT EXISTS folders_by_parent ON items(parent) WHERE folder = 1",
};

// 7: files the broker shows that are most likely what a creation from here made.
constexpr const char* kHeld[] = {
    "CREATE TABLE IF NOT EXISTS held("
    " identifier BLOB PRIMARY KEY,"
    " parent_identifier BLOB NOT NULL,"
    " name BLOB NOT NULL,"
    " size INTEGER NOT NULL,"
    " content_version BLOB NOT NULL,"
    " metadata_version BLOB NOT NULL,"
    " capabilities INTEGER NOT NULL,"
    " content_type BLOB NOT NULL)",
};

// 8: where the broker still has an item whose move is to be sent.
constexpr const char* kMovedFrom[] = {
    "ALTER TABLE pending ADD COLUMN from_parent BLOB NOT NULL DEFAULT ''",
};

// 9: items kept on this device whatever the cache limit (a pinned folder stands for everything
// below it).
constexpr const char* kPins[] = {
    "CREATE TABLE IF NOT EXISTS pins(inode INTEGER PRIMARY KEY)",
};

// 10: the permission bits given here.
constexpr const char* kMode[] = {
    "ALTER TABLE items ADD COLUMN mode INTEGER",
};

// 11: the boot in which a working copy's bytes changed last, while they are not known to be on
// stable storage; NULL once a flush made them durable. After a power loss, bytes changed in an
// earlier boot and never flushed may be short, empty or old: they are not sent.
constexpr const char* kPendingBytesBoot[] = {
    "ALTER TABLE pending ADD COLUMN bytes_boot BLOB",
};

// 12: the same for the cached copy of an item's content: set whenever the cache takes a version
// (a download, or a working copy the broker answered for), NULL once a flush synced it. After a
// power loss such a copy is dropped, and fetched again when it is needed.
constexpr const char* kItemsBytesBoot[] = {
    "ALTER TABLE items ADD COLUMN bytes_boot BLOB",
    "CREATE INDEX IF NOT EXISTS items_unsynced ON items(inode) WHERE bytes_boot IS NOT NULL",
    "CREATE TRIGGER IF NOT EXISTS items_materialised AFTER UPDATE OF materialised_version ON items"
    " WHEN NEW.materialised_version IS NOT NULL AND NEW.materialised_version IS NOT OLD.materialised_version"
    " BEGIN UPDATE items SET bytes_boot = (SELECT value FROM state WHERE key = 'boot')"
    " WHERE inode = NEW.inode; END",
};

// 13: an attempt's kind in a column of its own (see store::AttemptKind), where it was told from
// the columns set: a move flag, else a base for a save, else a creation. The move flag goes, so
// that nothing reads the old encoding any more.
constexpr const char* kAttemptKind[] = {
    "ALTER TABLE attempts ADD COLUMN kind INTEGER NOT NULL DEFAULT 0",
    "UPDATE attempts SET kind = CASE WHEN move != 0 THEN 3 WHEN length(base) > 0 THEN 1 ELSE 2 END",
    "ALTER TABLE attempts DROP COLUMN move",
};

// 14: what the item keeps beside the broker's record: the modification time given to its content
// here, and the broker's hash of that content.
constexpr const char* kItemTimesAndHash[] = {
    "ALTER TABLE items ADD COLUMN modified_ns INTEGER",
    "ALTER TABLE items ADD COLUMN sha256 TEXT",
};

// 15: items kept on this device only, never sent (see ReplicaItem::localOnly): what they are when
// the broker could not hold them (a link, a pipe, a socket, a device: the file type, the link's
// target, the device number), and the further names of files with hard links.
constexpr const char* kLocalOnly[] = {
    "ALTER TABLE items ADD COLUMN local_only INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE items ADD COLUMN file_type INTEGER",
    "ALTER TABLE items ADD COLUMN link_target BLOB",
    "ALTER TABLE items ADD COLUMN rdev INTEGER",
    "CREATE TABLE IF NOT EXISTS links("
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " inode INTEGER NOT NULL,"
    " PRIMARY KEY(parent, name))",
    "CREATE INDEX IF NOT EXISTS links_by_inode ON links(inode)",
};

// 16: where items in the trash were before, as the desktop trash's info files tell it (see
// trash_folder.h). A record holds while its row stays in the trash: it goes with the row, and when
// the row moves to another folder.
constexpr const char* kTrashPlaces[] = {
    "CREATE TABLE IF NOT EXISTS trash_places(inode INTEGER PRIMARY KEY, path BLOB NOT NULL, deleted BLOB NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS trash_places_gone AFTER DELETE ON items"
    " BEGIN DELETE FROM trash_places WHERE inode = OLD.inode; END",
    "CREATE TRIGGER IF NOT EXISTS trash_places_moved AFTER UPDATE OF parent ON items"
    " WHEN NEW.parent IS NOT OLD.parent BEGIN DELETE FROM trash_places WHERE inode = NEW.inode; END",
};

constexpr Migration kMigrations[] = {
    {1, kItems},          {2, kPending},          {3, kAttempts},       {4, kCreationAttempts},
    {5, kMoveAttempts},   {6, kFoldersByParent},  {7, kHeld},           {8, kMovedFrom},
    {9, kPins},           {10, kMode},            {11, kPendingBytesBoot}, {12, kItemsBytesBoot},
    {13, kAttemptKind},   {14, kItemTimesAndHash}, {15, kLocalOnly},
    {16, kTrashPlaces},
};

// What the replicas written before user_version was kept show of each step: a table, an index or a
// column. Those builds created every table they knew at each open, before the statements that
// needed the newer columns, so a replica left by a build that could not open it may show a later
// table without an earlier column: its step is the last one of an unbroken run from the first.
struct Feature {
  int version;
  const char* table;   // a table or an index, by name
  const char* column;  // null: the table or index itself
};
constexpr Feature kFeatures[] = {
    {1, "items", nullptr},          {2, "pending", nullptr},       {3, "attempts", nullptr},
    {4, "attempts", "searches"},    {5, "attempts", "move"},       {6, "folders_by_parent", nullptr},
    {7, "held", nullptr},           {8, "pending", "from_parent"}, {9, "pins", nullptr},
    {10, "items", "mode"},          {11, "pending", "bytes_boot"}, {12, "items", "bytes_boot"},
};

void logReadError(sqlite3* db, int rc, const char* what) {
  log::error("replica: %s could not be read: %s", what, sqliteError(db, rc).describe().c_str());
}

// Whether the feature is there; nullopt when that cannot be read.
std::optional<bool> has(sqlite3* db, const Feature& feature) {
  const char* sql = feature.column == nullptr ? "SELECT 1 FROM sqlite_master WHERE name = ?1"
                                              : "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2";
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, feature.table, -1, SQLITE_STATIC);
    if (feature.column != nullptr) sqlite3_bind_text(statement, 2, feature.column, -1, SQLITE_STATIC);
    rc = sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  logReadError(db, rc, "the replica's tables");
  return std::nullopt;
}

std::optional<int> recognisedVersion(sqlite3* db) {
  int version = 0;
  for (const Feature& feature : kFeatures) {
    auto present = has(db, feature);
    if (!present) return std::nullopt;
    if (!*present) break;
    version = feature.version;
  }
  return version;
}

Status execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(sqliteError(db, rc));
  return {};
}

}  // namespace

int newestSchemaVersion() { return std::end(kMigrations)[-1].version; }

std::optional<int> schemaVersion(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  const std::optional<int> recorded =
      rc == SQLITE_ROW ? std::optional<int>(sqlite3_column_int(statement, 0)) : std::nullopt;
  sqlite3_finalize(statement);
  if (!recorded) {
    logReadError(db, rc, "the replica's schema version");
    return std::nullopt;
  }
  if (*recorded != 0) return recorded;
  return recognisedVersion(db);
}

Status migrate(sqlite3* db) {
  KORVANE_RETURN_IF_ERROR(execute(db, "BEGIN IMMEDIATE"));
  auto done = [&]() -> Status {
    const auto version = schemaVersion(db);
    if (!version) return fail(sqliteError(db, SQLITE_ERROR));
    if (*version > newestSchemaVersion()) {
      log::error("replica: its schema is at step %d, newer than this build's %d", *version, newestSchemaVersion());
      return fail(errorFromErrno(ENOTSUP, FileOperation::kRead));
    }
    for (const Migration& migration : kMigrations) {
      if (migration.version <= *version) continue;
      for (const char* sql : migration.statements) {
        if (auto applied = execute(db, sql); !applied) {
          log::error("replica: step %d of its schema failed: %s", migration.version, applied.error().describe().c_str());
          return applied;
        }
      }
    }
    char sql[48];
    std::snprintf(sql, sizeof sql, "PRAGMA user_version = %d", newestSchemaVersion());
    KORVANE_RETURN_IF_ERROR(execute(db, sql));
    return execute(db, "COMMIT");
  }();
  if (!done) {
    if (auto rolledBack = execute(db, "ROLLBACK"); !rolledBack) {
      log::error("replica: its schema's steps could not be rolled back: %s", rolledBack.error().describe().c_str());
    }
  }
  return done;
}

}  // namespace korvane::daemon::store
