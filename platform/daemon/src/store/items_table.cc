/*
 * Turns rows of the daemon's SQLite tables for items, links, pins, trash places and state into
 * values such as ReplicaItem, and writes changes back as small single-purpose statements. The item
 * reads share one column list, which readItem decodes by position. An item's primary name is in
 * its items row and the further names of a hard-linked file are rows in links, so child, children
 * and inodeAt consult both tables. Calls built on fetch() or run() hand a database error to the
 * caller, while loops on next() simply end with no error to report. runFor requires the database
 * mutex, so methods that go through it must be called with it held.
 */
#include "store/items_table.h"

#include <cstdio>
#include <random>
#include <algorithm>
#include <set>

#include "clock.h"
#include "file_names.h"
#include "korvane/try.h"
#include "sqlite_statements.h"

namespace korvane::daemon::store {

namespace {

// The order is a contract with readItem, which reads by index from inode at 0 to the links count
// at 22. A new column goes in at the end, or every later index there has to shift with it.
constexpr const char* kItemColumns =
    "inode, parent, name, identifier, parent_identifier, remote_name, folder, size, content_version, "
    "metadata_version, capabilities, content_type, listed, materialised_version, changed_ns, mode, modified_ns, "
    "sha256, local_only, file_type, link_target, rdev, (SELECT count(*) FROM links WHERE links.inode = items.inode)";

// The rows of the item ?1 and of everything below it, as the table `sub`.
constexpr const char* kSubtreeOf =
    "WITH RECURSIVE sub(inode) AS (SELECT ?1 UNION ALL"
    " SELECT items.inode FROM items JOIN sub ON items.parent = sub.inode)";

// Callers keep the result in a function-level static, so the text is built once and the c_str()
// given to Statement stays valid.
std::string selectItems(const char* rest) { return std::string("SELECT ") + kItemColumns + " FROM items " + rest; }

// Expects a statement standing on a row selected with kItemColumns. Nullable columns are tested
// first, so a NULL leaves its optional unset instead of turning into 0 or an empty text.
ReplicaItem readItem(const Statement& s) {
  ReplicaItem item;
  item.inode = static_cast<std::uint64_t>(s.integer(0));
  item.parent = static_cast<std::uint64_t>(s.integer(1));
  item.name = s.text(2);
  item.remote.identifier = s.text(3);
  item.remote.parentIdentifier = s.text(4);
  item.remote.filename = s.text(5);
  item.remote.folder = s.integer(6) != 0;
  item.remote.size = s.integer(7);
  item.remote.version = ItemVersion{s.text(8), s.text(9)};
  item.remote.capabilities = static_cast<std::uint64_t>(s.integer(10));
  item.remote.contentType = s.text(11);
  item.listed = s.integer(12) != 0;
  // Unset means no cached content, which differs from an empty version: a file created here has
  // the empty version and does count as materialised.
  if (!s.isNull(13)) item.materialisedVersion = s.text(13);
  item.changedNs = s.integer(14);
  if (!s.isNull(15)) item.mode = static_cast<std::uint32_t>(s.integer(15));
  if (!s.isNull(16)) item.modifiedNs = s.integer(16);
  if (!s.isNull(17)) item.remote.sha256 = s.text(17);
  item.localOnly = static_cast<LocalOnly>(s.integer(18));
  if (!s.isNull(19)) item.fileType = static_cast<std::uint32_t>(s.integer(19));
  if (!s.isNull(20)) item.linkTarget = s.text(20);
  if (!s.isNull(21)) item.rdev = static_cast<std::uint64_t>(s.integer(21));
  // The primary name is in items and not in links, hence the 1: a file with two rows in links has
  // three names.
  item.names = 1 + static_cast<std::uint32_t>(s.integer(22));
  return item;
}

// An absent row and a failed step look the same to the caller here; fetchOne keeps them apart.
std::optional<ReplicaItem> readOne(Statement& s) {
  if (!s.next()) return std::nullopt;
  return readItem(s);
}

// Three outcomes: an error, success with no row, and success with an item.
Result<std::optional<ReplicaItem>> fetchOne(Statement& s) {
  KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
  if (!row) return std::nullopt;
  return readItem(s);
}

std::vector<ReplicaItem> readAll(Statement& s) {
  std::vector<ReplicaItem> out;
  while (s.next()) out.push_back(readItem(s));
  return out;
}

// An error midway discards the rows read so far, so a caller never takes a partial list for a
// complete one.
Result<std::vector<ReplicaItem>> fetchAll(Statement& s) {
  std::vector<ReplicaItem> out;
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
    if (!row) return out;
    out.push_back(readItem(s));
  }
}

// For statements whose one parameter is the inode at ?1; the SQL may use ?1 several times, as the
// delete from links does.
Status runFor(ReplicaDb& db, const char* sql, std::uint64_t inode) REQUIRES(db.mutex()) {
  Statement s(db.statements(), sql);
  s.bind(1, inode);
  return s.run();
}

}  // namespace

}  // namespace korvane::daemon::store

namespace korvane::daemon {

// The public conversions of replica.h, beside the rows they describe.
bool isLocalIdentifier(std::string_view identifier) { return identifier.starts_with(store::kLocalIdentifierPrefix); }

// The content type decides folder or file, and an item without one counts as a plain file. Folders
// get size 0 and no hash, whatever the item reports.
RemoteItem RemoteItem::from(const Item& item) {
  RemoteItem out;
  out.identifier = item.itemIdentifier().value;
  out.parentIdentifier = item.parentItemIdentifier().value;
  out.filename = item.filename();
  out.contentType = item.contentType().value_or(std::string(kDataType));
  out.folder = out.contentType == kFolderType;
  // A missing or negative document size becomes 0, so sums over the size column cannot be pulled
  // down: a reported -1 is stored as 0.
  out.size = out.folder ? 0 : std::max<std::int64_t>(0, item.documentSize().value_or(0));
  // A missing version becomes an ItemVersion with empty parts.
  out.version = item.itemVersion().value_or(ItemVersion{});
  out.capabilities = item.capabilities();
  if (!out.folder) out.sha256 = item.versionSha256();
  return out;
}

// Appends each list behind the one already here and removes no duplicates, so an inode touched by
// two steps appears twice.
void Touched::merge(Touched other) {
  entries.insert(entries.end(), other.entries.begin(), other.entries.end());
  inodes.insert(inodes.end(), other.inodes.begin(), other.inodes.end());
  droppedContent.insert(droppedContent.end(), other.droppedContent.begin(), other.droppedContent.end());
  removed.insert(removed.end(), other.removed.begin(), other.removed.end());
  names.insert(names.end(), std::make_move_iterator(other.names.begin()), std::make_move_iterator(other.names.end()));
}

}  // namespace korvane::daemon

namespace korvane::daemon::store {

// The prefix is what isLocalIdentifier recognises. Behind it come two 64-bit random numbers as 16
// hex digits each, 32 characters and a terminator, which fit the 40-byte buffer. The generator is
// shared by the whole process and changes state on each draw, so the mutex covers both draws.
std::string newLocalIdentifier() {
  static Mutex mutex;
  static std::mt19937_64 generator GUARDED_BY(mutex){std::random_device{}()};
  MutexLock lock(mutex);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                static_cast<unsigned long long>(generator()));
  return std::string(kLocalIdentifierPrefix) + text;
}

// An inode without a row is a success holding nullopt, not an error.
Result<std::optional<ReplicaItem>> ItemsTable::read(ReplicaDb& db, std::uint64_t inode) {
  static const std::string kSql = selectItems("WHERE inode = ?1");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, inode);
  return fetchOne(s);
}

std::optional<ReplicaItem> ItemsTable::withIdentifier(ReplicaDb& db, const std::string& identifier) {
  static const std::string kSql = selectItems("WHERE identifier = ?1");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, identifier);
  return readOne(s);
}

// Looks for a primary name first and turns to links only when there is none. The result for a
// further name describes the same file and inode as the primary one.
Result<std::optional<ReplicaItem>> ItemsTable::child(ReplicaDb& db, std::uint64_t parent, const std::string& name) {
  static const std::string kSql = selectItems("WHERE parent = ?1 AND name = ?2");
  std::optional<ReplicaItem> found;
  {
    Statement s(db.statements(), kSql.c_str());
    s.bind(1, parent).bind(2, name);
    KORVANE_ASSIGN_OR_RETURN(found, fetchOne(s));
  }
  if (found) return found;
  // A further name of a file with hard links: the file, under that name.
  static const std::string kLink = selectItems("WHERE inode = (SELECT inode FROM links WHERE parent = ?1 AND name = ?2)");
  Statement s(db.statements(), kLink.c_str());
  s.bind(1, parent).bind(2, name);
  KORVANE_ASSIGN_OR_RETURN(found, fetchOne(s));
  if (found) {
    // The row carries the primary place, so the asked-for place is put over it. The fields under
    // remote, such as parentIdentifier and filename, still describe the primary name.
    found->parent = parent;
    found->name = name;
    found->furtherName = true;
  }
  return found;
}

// Merges primary names with further names found in links. A file with two names in this folder
// appears twice, once under each name, with the same inode.
Result<std::vector<ReplicaItem>> ItemsTable::children(ReplicaDb& db, std::uint64_t parent) {
  static const std::string kSql = selectItems("WHERE parent = ?1 ORDER BY name");
  std::vector<ReplicaItem> out;
  {
    Statement s(db.statements(), kSql.c_str());
    s.bind(1, parent);
    KORVANE_ASSIGN_OR_RETURN(out, fetchAll(s));
  }
  Statement names(db.statements(), "SELECT inode, name FROM links WHERE parent = ?1");
  names.bind(1, parent);
  // The link rows are gathered before read() runs further statements for the items behind them.
  std::vector<std::pair<std::uint64_t, std::string>> further;
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(const bool row, names.fetch());
    if (!row) break;
    further.emplace_back(static_cast<std::uint64_t>(names.integer(0)), names.text(1));
  }
  // Without further names the order from the query stands and the second sort is spared.
  if (further.empty()) return out;
  for (const auto& [inode, name] : further) {
    KORVANE_ASSIGN_OR_RETURN(auto item, read(db, inode));
    // A links row whose item no longer exists is left out rather than failing the whole listing.
    if (!item) continue;
    item->parent = parent;
    item->name = name;
    item->furtherName = true;
    out.push_back(std::move(*item));
  }
  // The further names were appended behind the sorted rows, so the merged list is sorted again.
  std::sort(out.begin(), out.end(), [](const ReplicaItem& a, const ReplicaItem& b) { return a.name < b.name; });
  return out;
}

// Includes the item itself. The order is by inode and not by depth, so a parent may follow its
// child: folder 9 holding file 5 gives 5, then 9. The walk uses UNION ALL, which does not drop
// repeats, so it relies on parents never forming a loop.
std::vector<ReplicaItem> ItemsTable::subtree(ReplicaDb& db, std::uint64_t inode) {
  static const std::string kSql =
      std::string(kSubtreeOf) + " " + selectItems("WHERE inode IN (SELECT inode FROM sub) ORDER BY inode");
  Statement s(db.statements(), kSql.c_str());
  s.bind(1, inode);
  return readAll(s);
}

// Answers for primary and further names in one statement and takes the first row. A database
// failure also reads as an unused name, since next() reports no error.
std::optional<std::uint64_t> ItemsTable::inodeAt(ReplicaDb& db, std::uint64_t parent, const std::string& name) {
  Statement s(db.statements(),
              "SELECT inode FROM items WHERE parent = ?1 AND name = ?2"
              " UNION ALL SELECT inode FROM links WHERE parent = ?1 AND name = ?2");
  s.bind(1, parent).bind(2, name);
  if (!s.next()) return std::nullopt;
  return static_cast<std::uint64_t>(s.integer(0));
}

// Gives the folder of the primary name; folders that hold the file under a further name are not
// considered.
Result<std::optional<std::uint64_t>> ItemsTable::parentOf(ReplicaDb& db, std::uint64_t inode) {
  Statement s(db.statements(), "SELECT parent FROM items WHERE inode = ?1");
  s.bind(1, inode);
  KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
  if (!row) return std::nullopt;
  return static_cast<std::uint64_t>(s.integer(0));
}

// Lists the items with no row in pending, in one folder when parent is given and in the whole
// table otherwise.
std::vector<std::pair<std::uint64_t, std::string>> ItemsTable::rowsWithoutWork(ReplicaDb& db,
                                                                              std::optional<std::uint64_t> parent) {
  // Items kept here only are no business of the broker's listings.
  Statement s(db.statements(), parent ? "SELECT inode, identifier FROM items WHERE parent = ?1 AND local_only = 0"
                                        " AND inode NOT IN (SELECT inode FROM pending)"
                                      : "SELECT inode, identifier FROM items WHERE local_only = 0"
                                        " AND inode NOT IN (SELECT inode FROM pending)");
  // The statement without a parent has no ?1, so a value is bound only for the other one.
  if (parent) s.bind(1, *parent);
  std::vector<std::pair<std::uint64_t, std::string>> out;
  while (s.next()) out.emplace_back(static_cast<std::uint64_t>(s.integer(0)), s.text(1));
  return out;
}

// Counts direct subfolders only, not those deeper down.
Result<std::uint32_t> ItemsTable::subfolderCount(ReplicaDb& db, std::uint64_t folder) {
  Statement s(db.statements(), "SELECT count(*) FROM items WHERE parent = ?1 AND folder = 1");
  s.bind(1, folder);
  KORVANE_ASSIGN_OR_RETURN(const std::int64_t count, s.single());
  return static_cast<std::uint32_t>(count);
}

std::int64_t ItemsTable::count(ReplicaDb& db) {
  Statement s(db.statements(), "SELECT count(*) FROM items");
  return s.next() ? s.integer(0) : 0;
}

// Adds the recorded sizes of the rows with cached content. The sum over no rows would be NULL,
// which coalesce turns into 0.
std::int64_t ItemsTable::materialisedBytes(ReplicaDb& db) {
  Statement s(db.statements(), "SELECT coalesce(sum(size), 0) FROM items WHERE materialised_version IS NOT NULL");
  return s.next() ? s.integer(0) : 0;
}

// Least recently used first, so a caller freeing space can take from the front until it has
// enough. used_ns is renewed by markUsed and setMaterialised.
std::vector<std::pair<std::uint64_t, std::int64_t>> ItemsTable::materialisedByUse(ReplicaDb& db) {
  // Files with local work are not the cache's to free.
  Statement s(db.statements(),
              "SELECT inode, size FROM items WHERE materialised_version IS NOT NULL AND local_only = 0"
              " AND inode NOT IN (SELECT inode FROM pending) ORDER BY used_ns");
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  while (s.next()) out.emplace_back(static_cast<std::uint64_t>(s.integer(0)), s.integer(1));
  return out;
}

// Gathers in one row what decides whether an item's content is kept. Materialised is stricter here
// than elsewhere: the cached version must equal the current one, so a copy at version 3 of a file
// now at version 4 counts as not materialised.
Result<std::optional<Replica::KeepingFacts>> ItemsTable::keepingFacts(ReplicaDb& db, std::uint64_t inode) {
  Statement s(db.statements(),
              "SELECT folder, listed, materialised_version IS NOT NULL AND materialised_version = content_version,"
              " EXISTS(SELECT 1 FROM pending WHERE pending.inode = ?1),"
              " parent, EXISTS(SELECT 1 FROM pins WHERE inode = ?1), local_only"
              " FROM items WHERE inode = ?1");
  s.bind(1, inode);
  KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
  if (!row) return std::nullopt;
  bool pinnedHere = s.integer(5) != 0;
  // The item's own pin is already in the row. Only without one does the search climb from the
  // parent, since a pin on a folder covers what lies below it.
  if (!pinnedHere) {
    KORVANE_ASSIGN_OR_RETURN(pinnedHere, pinned(db, static_cast<std::uint64_t>(s.integer(4))));
  }
  return Replica::KeepingFacts{.folder = s.integer(0) != 0,
                               .listed = s.integer(1) != 0,
                               .materialised = s.integer(2) != 0,
                               .pinned = pinnedHere,
                               .pending = s.integer(3) != 0,
                               .localOnly = s.integer(6) != 0};
}

// Finds a name in the folder that is unused or already held by self. Attempt 0 tries the shown
// name, attempt 1 asks disambiguatedName with index 0, and so on up to index 998; after 1000 taken
// candidates it fails with a file-exists error. Nothing is reserved, so the row has to be written
// before anything else can take the name.
Result<std::string> ItemsTable::freeName(ReplicaDb& db, std::uint64_t parent, const std::string& shown,
                                         const std::string& identifier, std::uint64_t self) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = attempt == 0 ? shown : disambiguatedName(shown, identifier, attempt - 1);
    const auto holder = inodeAt(db, parent, candidate);
    // Without the check for self, an item updated in place would collide with its own row and be
    // renamed needlessly.
    if (!holder || *holder == self) return candidate;
  }
  return fail(Error::cocoa(cocoa::kFileWriteFileExists));
}

// Stores the name shown here and the broker's filename separately, since freeName may have changed
// the first. SQLite assigns the inode. No content is cached yet, and used_ns starts at 0.
Status ItemsTable::insertRemote(ReplicaDb& db, std::uint64_t parent, const std::string& name,
                                const RemoteItem& remote) {
  Statement s(db.statements(),
              "INSERT INTO items(parent, name, identifier, parent_identifier, remote_name, folder, size,"
              " content_version, metadata_version, capabilities, content_type, changed_ns, used_ns, sha256)"
              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, ?13)");
  s.bind(1, parent)
      .bind(2, name)
      .bind(3, remote.identifier)
      .bind(4, remote.parentIdentifier)
      .bind(5, remote.filename)
      .bind(6, std::int64_t{remote.folder ? 1 : 0})
      .bind(7, remote.size)
      .bind(8, remote.version.contentVersion)
      .bind(9, remote.version.metadataVersion)
      .bind(10, remote.capabilities)
      .bind(11, remote.contentType)
      .bind(12, nowNs())
      .bindOptional(13, remote.sha256);
  return s.run();
}

// Overwrites what the broker describes but leaves the identifier, the folder flag and the listed
// flag alone. The row is found by inode, so the item keeps its inode through renames and moves.
Status ItemsTable::updateRemote(ReplicaDb& db, std::uint64_t inode, std::uint64_t parent, const std::string& name,
                                const RemoteItem& remote, bool contentChanged) {
  Statement s(db.statements(),
              "UPDATE items SET parent = ?1, name = ?2, parent_identifier = ?3, remote_name = ?4, size = ?5,"
              " content_version = ?6, metadata_version = ?7, capabilities = ?8, content_type = ?9, changed_ns = ?10,"
              " materialised_version = CASE WHEN ?11 THEN NULL ELSE materialised_version END,"
              " modified_ns = CASE WHEN ?11 THEN NULL ELSE modified_ns END, sha256 = ?13"
              " WHERE inode = ?12");
  s.bind(1, parent)
      .bind(2, name)
      .bind(3, remote.parentIdentifier)
      .bind(4, remote.filename)
      .bind(5, remote.size)
      .bind(6, remote.version.contentVersion)
      .bind(7, remote.version.metadataVersion)
      .bind(8, remote.capabilities)
      .bind(9, remote.contentType)
      .bind(10, nowNs())
      .bind(11, std::int64_t{contentChanged ? 1 : 0})
      .bind(12, inode)
      .bindOptional(13, remote.sha256);
  return s.run();
}

// Creates a row for an item born here and returns its inode. The folder flag ?5 also fills listed:
// a new folder's contents are fully known, so it starts out listed. The name serves as remote_name
// too, and the creation time as used_ns.
Result<std::uint64_t> ItemsTable::insertLocal(ReplicaDb& db, std::uint64_t parent, const std::string& name,
                                              const std::string& parentIdentifier, const std::string& identifier,
                                              bool folder) {
  // A new file's content is its empty working copy, at the empty version the broker has not given
  // yet: materialised, so that nothing fetches it.
  Statement s(db.statements(),
              "INSERT INTO items(parent, name, identifier, parent_identifier, remote_name, folder, size,"
              " content_version, metadata_version, capabilities, content_type, listed, materialised_version,"
              " changed_ns, used_ns)"
              " VALUES(?1, ?2, ?3, ?4, ?2, ?5, 0, '', '', ?6, ?7, ?5, CASE WHEN ?5 THEN NULL ELSE '' END, ?8, ?8)");
  s.bind(1, parent)
      .bind(2, name)
      .bind(3, identifier)
      .bind(4, parentIdentifier)
      .bind(5, std::int64_t{folder ? 1 : 0})
      .bind(6, kLocalCapabilities)
      .bind(7, std::string(folder ? kFolderType : kDataType))
      .bind(8, nowNs());
  KORVANE_RETURN_IF_ERROR(s.run());
  // Must follow the insert directly, because another insert on the connection would change the
  // answer.
  return static_cast<std::uint64_t>(db.lastInsertId());
}

// Deletes an item with everything below it and reports what changed. For folder 5 holding files 6
// and 7, inodes receives the parent of 5 and then 5, 6 and 7 in the order of the query, and
// removed receives just those three. Entries and names mention only the top, whose disappearance
// takes the rest along.
Result<Touched> ItemsTable::removeSubtree(ReplicaDb& db, std::uint64_t inode) {
  Touched touched;
  // The root is never deleted: the request succeeds and reports nothing touched, as it does for an
  // inode without a row.
  if (inode == kRootInode) return touched;
  auto item = find(db, inode);
  if (!item) return touched;
  touched.entries.emplace_back(item->parent, item->name);
  touched.inodes.push_back(item->parent);
  touched.names.push_back(NameChange::removed(inode, item->remote.folder, item->parent, item->name));
  static const std::string kSql = std::string(kSubtreeOf) +
                                  " SELECT items.inode, items.materialised_version IS NOT NULL FROM items"
                                  " JOIN sub ON items.inode = sub.inode";
  std::vector<std::uint64_t> doomed;
  {
    // Collected first: removing rows while the statement still walks them would disturb it.
    Statement subtree(db.statements(), kSql.c_str());
    subtree.bind(1, inode);
    while (subtree.next()) {
      const auto each = static_cast<std::uint64_t>(subtree.integer(0));
      doomed.push_back(each);
      // Tells the caller which of the removed items had cached content, which can no longer be
      // read from the rows once they are gone.
      if (subtree.integer(1) != 0) touched.droppedContent.push_back(each);
    }
  }
  // A failing delete returns at once with the earlier ones already carried out, so undoing them
  // takes a transaction around the call.
  for (std::uint64_t each : doomed) {
    KORVANE_RETURN_IF_ERROR(runFor(db, "DELETE FROM items WHERE inode = ?1", each));
    KORVANE_RETURN_IF_ERROR(runFor(db, "DELETE FROM pins WHERE inode = ?1", each));
    // Both directions matter: further names of the removed item in other folders, and further
    // names of other files inside a removed folder. A file outside the subtree loses just that
    // name and keeps its row.
    KORVANE_RETURN_IF_ERROR(runFor(db, "DELETE FROM links WHERE inode = ?1 OR parent = ?1", each));
    touched.inodes.push_back(each);
    touched.removed.push_back(each);
  }
  return touched;
}

// Deletes the one items row and nothing else. Children, pins and links are not handled as in
// removeSubtree; a pin left behind is swept up by dropOrphanedPins.
Status ItemsTable::remove(ReplicaDb& db, std::uint64_t inode) {
  return runFor(db, "DELETE FROM items WHERE inode = ?1", inode);
}

// Sets name and remote_name alike, as the new name was chosen here. Versions and cached content
// stay, because a move does not change the bytes.
Status ItemsTable::moveLocal(ReplicaDb& db, std::uint64_t inode, std::uint64_t parent, const std::string& name,
                             const std::string& parentIdentifier) {
  Statement s(db.statements(),
              "UPDATE items SET parent = ?1, name = ?2, remote_name = ?2, parent_identifier = ?3, changed_ns = ?4"
              " WHERE inode = ?5");
  s.bind(1, parent).bind(2, name).bind(3, parentIdentifier).bind(4, nowNs()).bind(5, inode);
  return s.run();
}

// Lets the row at inode become the item that target describes while keeping its own inode and
// size. The content version goes into materialised_version as well (?6 twice), so the content this
// row already has counts as the current content of its new identity.
Status ItemsTable::takeIdentity(ReplicaDb& db, std::uint64_t inode, const ReplicaItem& target) {
  Statement s(db.statements(),
              "UPDATE items SET identifier = ?1, parent = ?2, name = ?3, parent_identifier = ?4, remote_name = ?5,"
              " content_version = ?6, metadata_version = ?7, capabilities = ?8, content_type = ?9,"
              " materialised_version = ?6, changed_ns = ?10, sha256 = ?12, modified_ns = NULL WHERE inode = ?11");
  s.bind(1, target.remote.identifier)
      .bind(2, target.parent)
      .bind(3, target.name)
      .bind(4, target.remote.parentIdentifier)
      .bind(5, target.remote.filename)
      .bind(6, target.remote.version.contentVersion)
      .bind(7, target.remote.version.metadataVersion)
      .bind(8, target.remote.capabilities)
      .bind(9, target.remote.contentType)
      .bind(10, nowNs())
      .bind(11, inode)
      .bindOptional(12, target.remote.sha256);
  return s.run();
}

// Gives the row a local identifier and empty versions. Cached and content version are both empty
// and therefore equal, so keepingFacts still reports the content as materialised and nothing needs
// fetching. The cached version is set without looking at the folder column, unlike in keepHere.
Status ItemsTable::becomeLocal(ReplicaDb& db, std::uint64_t inode, const std::string& identifier,
                               const std::optional<std::string>& name) {
  // With a new name, the shown and remote names and the change time are set too; without one, all
  // three stay as they are.
  if (name) {
    Statement s(db.statements(),
                "UPDATE items SET identifier = ?1, name = ?2, remote_name = ?2, content_version = '',"
                " metadata_version = '', capabilities = ?3, materialised_version = '', changed_ns = ?4,"
                " sha256 = NULL WHERE inode = ?5");
    s.bind(1, identifier).bind(2, *name).bind(3, kLocalCapabilities).bind(4, nowNs()).bind(5, inode);
    return s.run();
  }
  Statement s(db.statements(),
              "UPDATE items SET identifier = ?1, content_version = '', metadata_version = '', capabilities = ?2,"
              " materialised_version = '', sha256 = NULL WHERE inode = ?3");
  s.bind(1, identifier).bind(2, kLocalCapabilities).bind(3, inode);
  return s.run();
}

// Records the broker's answer for an item. With materialise, the new content version is also the
// cached one: an answer of version 7 makes both 7. Without it, a copy at version 6 stays marked 6
// and no longer counts as current. The parent is not written.
Status ItemsTable::takeAnswer(ReplicaDb& db, std::uint64_t inode, const RemoteItem& answer, const std::string& name,
                              const std::string& remoteName, bool sized, bool materialise,
                              std::optional<std::int64_t> modifiedNs) {
  Statement s(db.statements(),
              "UPDATE items SET identifier = ?1, name = ?2, remote_name = ?3, content_version = ?4,"
              " metadata_version = ?5, capabilities = ?6, content_type = ?7,"
              " size = CASE WHEN ?8 THEN ?9 ELSE size END,"
              " materialised_version = CASE WHEN ?10 THEN ?4 ELSE materialised_version END,"
              " sha256 = ?12, modified_ns = coalesce(?13, modified_ns)"
              " WHERE inode = ?11");
  s.bind(1, answer.identifier)
      .bind(2, name)
      .bind(3, remoteName)
      .bind(4, answer.version.contentVersion)
      .bind(5, answer.version.metadataVersion)
      .bind(6, answer.capabilities)
      .bind(7, answer.contentType)
      .bind(8, std::int64_t{sized ? 1 : 0})
      .bind(9, answer.size)
      .bind(10, std::int64_t{materialise ? 1 : 0})
      .bind(11, inode)
      .bindOptional(12, answer.sha256)
      .bindOptional(13, modifiedNs);
  return s.run();
}

// The cached version is left alone, so a copy at another version stops counting as current. A
// missing hash clears the stored one.
Status ItemsTable::setVersions(ReplicaDb& db, std::uint64_t inode, const ItemVersion& version,
                               const std::optional<std::string>& sha256) {
  Statement s(db.statements(),
              "UPDATE items SET content_version = ?1, metadata_version = ?2, sha256 = ?4 WHERE inode = ?3");
  s.bind(1, version.contentVersion).bind(2, version.metadataVersion).bind(3, inode).bindOptional(4, sha256);
  return s.run();
}

// No hash comes with the version, so the stored one, which belonged to the earlier content, is
// cleared.
Status ItemsTable::setContentVersion(ReplicaDb& db, std::uint64_t inode, const std::string& version) {
  Statement s(db.statements(), "UPDATE items SET content_version = ?1, sha256 = NULL WHERE inode = ?2");
  s.bind(1, version).bind(2, inode);
  return s.run();
}

// The hash stays, as metadata does not affect the bytes.
Status ItemsTable::setMetadataVersion(ReplicaDb& db, std::uint64_t inode, const std::string& version) {
  Statement s(db.statements(), "UPDATE items SET metadata_version = ?1 WHERE inode = ?2");
  s.bind(1, version).bind(2, inode);
  return s.run();
}

Status ItemsTable::setListed(ReplicaDb& db, std::uint64_t folder) {
  return runFor(db, "UPDATE items SET listed = 1 WHERE inode = ?1", folder);
}

// The version is that of the bytes now cached, which may differ from the row's content_version;
// keepingFacts compares the two. Renewing used_ns puts a fresh copy at the back of
// materialisedByUse.
Status ItemsTable::setMaterialised(ReplicaDb& db, std::uint64_t inode, const std::string& version) {
  Statement s(db.statements(), "UPDATE items SET materialised_version = ?1, used_ns = ?2 WHERE inode = ?3");
  s.bind(1, version).bind(2, nowNs()).bind(3, inode);
  return s.run();
}

// Changes the row only; the cached file itself is not touched here.
Status ItemsTable::clearMaterialised(ReplicaDb& db, std::uint64_t inode) {
  return runFor(db, "UPDATE items SET materialised_version = NULL WHERE inode = ?1", inode);
}

Status ItemsTable::markUsed(ReplicaDb& db, std::uint64_t inode) {
  Statement s(db.statements(), "UPDATE items SET used_ns = ?1 WHERE inode = ?2");
  s.bind(1, nowNs()).bind(2, inode);
  return s.run();
}

// The enum is stored as its number. Queries elsewhere test for 0, so any other value keeps the
// item out of rowsWithoutWork and materialisedByUse.
Status ItemsTable::setLocalOnly(ReplicaDb& db, std::uint64_t inode, LocalOnly localOnly) {
  Statement s(db.statements(), "UPDATE items SET local_only = ?1 WHERE inode = ?2");
  s.bind(1, std::int64_t{static_cast<int>(localOnly)}).bind(2, inode);
  return s.run();
}

// Turns an item into one kept on this machine, with a local identifier and empty versions. A
// file's content counts as current through the matching empty version, while a folder has no
// content and gets NULL.
Status ItemsTable::keepHere(ReplicaDb& db, std::uint64_t inode, const std::string& identifier, LocalOnly localOnly) {
  Statement s(db.statements(),
              "UPDATE items SET identifier = ?1, content_version = '', metadata_version = '', capabilities = ?2,"
              " materialised_version = CASE WHEN folder THEN NULL ELSE '' END, local_only = ?3 WHERE inode = ?4");
  s.bind(1, identifier).bind(2, kLocalCapabilities).bind(3, std::int64_t{static_cast<int>(localOnly)}).bind(4, inode);
  return s.run();
}

Status ItemsTable::sendFromHere(ReplicaDb& db, std::uint64_t inode) {
  Statement s(db.statements(),
              "UPDATE items SET local_only = 0, remote_name = name,"
              " parent_identifier = (SELECT identifier FROM items AS up WHERE up.inode = items.parent)"
              " WHERE inode = ?1");
  s.bind(1, inode);
  return s.run();
}

// SQLite integers are signed, so rdev is cast on the way in and readItem casts it back, which
// preserves all 64 bits.
Status ItemsTable::setSpecial(ReplicaDb& db, std::uint64_t inode, std::uint32_t fileType, const std::string& linkTarget,
                              std::uint64_t rdev) {
  Statement s(db.statements(), "UPDATE items SET file_type = ?1, link_target = ?2, rdev = ?3 WHERE inode = ?4");
  s.bind(1, std::int64_t{fileType}).bind(2, linkTarget).bind(3, static_cast<std::int64_t>(rdev)).bind(4, inode);
  return s.run();
}

// Takes the time from the caller, where touch uses the present moment.
Status ItemsTable::setChangedNs(ReplicaDb& db, std::uint64_t inode, std::int64_t ns) {
  Statement s(db.statements(), "UPDATE items SET changed_ns = ?1 WHERE inode = ?2");
  s.bind(1, ns).bind(2, inode);
  return s.run();
}

// Adds a name for an existing file; the names count in readItem rises by one with it.
Status ItemsTable::addName(ReplicaDb& db, std::uint64_t parent, const std::string& name, std::uint64_t inode) {
  Statement s(db.statements(), "INSERT INTO links(parent, name, inode) VALUES(?1, ?2, ?3)");
  s.bind(1, parent).bind(2, name).bind(3, inode);
  return s.run();
}

// False for a primary name, which has no row in links.
bool ItemsTable::isFurtherName(ReplicaDb& db, std::uint64_t parent, const std::string& name) {
  Statement s(db.statements(), "SELECT 1 FROM links WHERE parent = ?1 AND name = ?2");
  s.bind(1, parent).bind(2, name);
  return s.next();
}

// Affects a further name only. Removing a primary name while others remain is the task of
// promoteName.
Status ItemsTable::removeName(ReplicaDb& db, std::uint64_t parent, const std::string& name) {
  Statement s(db.statements(), "DELETE FROM links WHERE parent = ?1 AND name = ?2");
  s.bind(1, parent).bind(2, name);
  return s.run();
}

// ?1 and ?2 pick out the old place, ?3 and ?4 are the new one; the file's items row does not
// change.
Status ItemsTable::moveName(ReplicaDb& db, std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                            const std::string& newName) {
  Statement s(db.statements(), "UPDATE links SET parent = ?3, name = ?4 WHERE parent = ?1 AND name = ?2");
  s.bind(1, parent).bind(2, name).bind(3, newParent).bind(4, newName);
  return s.run();
}

// Replaces the primary name with the first further one, ordered by parent and then name so that
// the choice is predictable. A file at (2, a) with links (3, b) and (3, c) becomes (3, b) and
// keeps (3, c), so its names drop from three to two.
Status ItemsTable::promoteName(ReplicaDb& db, std::uint64_t inode) {
  std::uint64_t parent = 0;
  std::string name;
  {
    Statement s(db.statements(), "SELECT parent, name FROM links WHERE inode = ?1 ORDER BY parent, name LIMIT 1");
    s.bind(1, inode);
    KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
    // Without further names the row stays as it is, and the caller is not told that nothing was
    // promoted.
    if (!row) return {};
    parent = static_cast<std::uint64_t>(s.integer(0));
    name = s.text(1);
  }
  // The link goes first, so that the name does not stand in both tables, where children would list
  // it twice.
  KORVANE_RETURN_IF_ERROR(removeName(db, parent, name));
  Statement s(db.statements(), "UPDATE items SET parent = ?1, name = ?2, remote_name = ?2 WHERE inode = ?3");
  s.bind(1, parent).bind(2, name).bind(3, inode);
  return s.run();
}

Status ItemsTable::setMode(ReplicaDb& db, std::uint64_t inode, std::uint32_t mode) {
  Statement s(db.statements(), "UPDATE items SET mode = ?1 WHERE inode = ?2");
  s.bind(1, static_cast<std::int64_t>(mode)).bind(2, inode);
  return s.run();
}

// The time holds until updateRemote with changed content or takeIdentity sets it back to NULL.
Status ItemsTable::setModified(ReplicaDb& db, std::uint64_t inode, std::int64_t modifiedNs) {
  Statement s(db.statements(), "UPDATE items SET modified_ns = ?1 WHERE inode = ?2");
  s.bind(1, modifiedNs).bind(2, inode);
  return s.run();
}

Status ItemsTable::touch(ReplicaDb& db, std::uint64_t folder) {
  Statement s(db.statements(), "UPDATE items SET changed_ns = ?1 WHERE inode = ?2");
  s.bind(1, nowNs()).bind(2, folder);
  return s.run();
}

// Can run at every start: OR IGNORE leaves an existing root as it is. The inode is given
// explicitly, and parent 0 is where the climb in pinned ends.
Status ItemsTable::insertRoot(ReplicaDb& db) {
  Statement root(db.statements(),
                 "INSERT OR IGNORE INTO items(inode, parent, name, identifier, parent_identifier, remote_name, folder,"
                 " size, content_version, metadata_version, capabilities, content_type, changed_ns)"
                 " VALUES(?1, 0, '', ?2, '', '', 1, 0, '', '', ?3, ?4, ?5)");
  root.bind(1, kRootInode)
      .bind(2, kRootContainerItemIdentifier.value)
      .bind(3, capability::kAllowsReading)
      .bind(4, std::string(kFolderType))
      .bind(5, nowNs());
  return root.run();
}

// The trash is a second top with parent 0, so it does not appear among the root's children. SQLite
// picks its inode, which is returned. There is no OR IGNORE as in insertRoot, so this is for a
// database that has no trash row yet.
Result<std::uint64_t> ItemsTable::insertTrash(ReplicaDb& db) {
  Statement trash(db.statements(),
                  "INSERT INTO items(parent, name, identifier, parent_identifier, remote_name, folder, size,"
                  " content_version, metadata_version, capabilities, content_type, changed_ns)"
                  " VALUES(0, ?1, ?1, '', ?1, 1, 0, '', '', ?2, ?3, ?4)");
  // Writable: items are moved into it (a move on the broker), and restored out of it.
  trash.bind(1, kTrashContainerItemIdentifier.value)
      .bind(2, capability::kAllowsReading | capability::kAllowsWriting)
      .bind(3, std::string(kFolderType))
      .bind(4, nowNs());
  KORVANE_RETURN_IF_ERROR(trash.run());
  return static_cast<std::uint64_t>(db.lastInsertId());
}

// An item without a recorded place gives a successful nullopt, apart from a database error.
Result<std::optional<TrashPlace>> ItemsTable::trashPlace(ReplicaDb& db, std::uint64_t inode) {
  Statement s(db.statements(), "SELECT path, deleted FROM trash_places WHERE inode = ?1");
  s.bind(1, inode);
  KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
  if (!row) return std::optional<TrashPlace>();
  return std::optional<TrashPlace>(TrashPlace{s.text(0), s.text(1)});
}

Status ItemsTable::setTrashPlace(ReplicaDb& db, std::uint64_t inode, const TrashPlace& place) {
  Statement s(db.statements(), "INSERT OR REPLACE INTO trash_places(inode, path, deleted) VALUES(?1, ?2, ?3)");
  s.bind(1, inode).bind(2, place.path).bind(3, place.deleted);
  return s.run();
}

Status ItemsTable::forgetTrashPlace(ReplicaDb& db, std::uint64_t inode) {
  return runFor(db, "DELETE FROM trash_places WHERE inode = ?1", inode);
}

// Lists cached copies whose bytes_boot is still set. The version goes along so that it can be
// handed back to markMaterialisedDurable.
std::vector<std::pair<std::uint64_t, std::string>> ItemsTable::unsyncedMaterialised(ReplicaDb& db) {
  Statement s(db.statements(),
              "SELECT inode, materialised_version FROM items WHERE bytes_boot IS NOT NULL"
              " AND materialised_version IS NOT NULL");
  std::vector<std::pair<std::uint64_t, std::string>> out;
  while (s.next()) out.emplace_back(static_cast<std::uint64_t>(s.integer(0)), s.text(1));
  return out;
}

// The version guards against a copy replaced in the meantime: if version 4 was synced but the row
// now holds 5, nothing matches and bytes_boot stays set for the newer bytes.
Status ItemsTable::markMaterialisedDurable(ReplicaDb& db, std::uint64_t inode, const std::string& version) {
  Statement s(db.statements(), "UPDATE items SET bytes_boot = NULL WHERE inode = ?1 AND materialised_version = ?2");
  s.bind(1, inode).bind(2, version);
  return s.run();
}

// Drops the cached state of the copies that the shared condition selects and returns their inodes.
// kinds is a bit set, so a pending record exempts its item only when the content bit is among its
// kinds.
Result<std::vector<std::uint64_t>> ItemsTable::forgetUnsyncedMaterialised(ReplicaDb& db) {
  // Working copies with bytes to send are the pending records' business (see bytesUntrusted).
  // A local-only file's cached copy is its only copy: kept, as a local disk keeps what it has.
  static const std::string kWhere = " WHERE bytes_boot IS NOT NULL AND materialised_version IS NOT NULL AND local_only = 0 AND " +
                                    ofAnotherBoot("items.bytes_boot") +
                                    " AND inode NOT IN (SELECT inode FROM pending WHERE (kinds & " +
                                    std::to_string(pending::kContent) + ") != 0)";
  // Both statements share kWhere so that the returned list matches the updated rows. The select
  // has to run first, because the update clears the very columns the condition tests.
  static const std::string kSelect = "SELECT inode FROM items" + kWhere;
  static const std::string kForget = "UPDATE items SET materialised_version = NULL, bytes_boot = NULL" + kWhere;
  std::vector<std::uint64_t> out;
  {
    Statement s(db.statements(), kSelect.c_str());
    while (s.next()) out.push_back(static_cast<std::uint64_t>(s.integer(0)));
  }
  KORVANE_RETURN_IF_ERROR(db.execute(kForget.c_str()));
  return out;
}

// Pinning twice is harmless. Only this row is stored; items below a pinned folder count as pinned
// through the climb in pinned.
Status ItemsTable::pin(ReplicaDb& db, std::uint64_t inode) {
  return runFor(db, "INSERT OR IGNORE INTO pins(inode) VALUES(?1)", inode);
}

// Also removes pins set separately further down. A pin on a folder above stays, and pinned still
// returns true for these items because of it.
Status ItemsTable::unpinSubtree(ReplicaDb& db, std::uint64_t inode) {
  static const std::string kSql = std::string(kSubtreeOf) + " DELETE FROM pins WHERE inode IN (SELECT inode FROM sub)";
  return runFor(db, kSql.c_str(), inode);
}

// True when the item or any folder above it is pinned. For file 9 in folder 4 with a pin on 4, the
// first round finds none on 9 and moves to its parent, and the second finds it.
Result<bool> ItemsTable::pinned(ReplicaDb& db, std::uint64_t inode) {
  // One folder up at a time: a recursive statement costs several times the few lookups of a path.
  // The top is its own row with parent 0; the bound stops at a loop.
  for (int depth = 0; inode != 0 && depth < 4096; ++depth) {
    Statement s(db.statements(),
                "SELECT parent, EXISTS(SELECT 1 FROM pins WHERE inode = ?1) FROM items WHERE inode = ?1");
    s.bind(1, inode);
    KORVANE_ASSIGN_OR_RETURN(const bool row, s.fetch());
    // A missing row breaks the path upwards, which counts as not pinned.
    if (!row) return false;
    if (s.integer(1) != 0) return true;
    inode = static_cast<std::uint64_t>(s.integer(0));
  }
  return false;
}

std::vector<std::uint64_t> ItemsTable::pins(ReplicaDb& db) {
  Statement s(db.statements(), "SELECT inode FROM pins ORDER BY inode");
  std::vector<std::uint64_t> out;
  while (s.next()) out.push_back(static_cast<std::uint64_t>(s.integer(0)));
  return out;
}

// Sums the cached files at or below the pins: a pinned folder with a cached file of 100 bytes and
// an uncached one of 50 gives 100. UNION drops inodes already reached, so a pin inside a pinned
// folder is not walked twice and a loop would end. Each file counts once.
std::int64_t ItemsTable::pinnedBytes(ReplicaDb& db) {
  Statement s(db.statements(),
              "WITH RECURSIVE sub(inode) AS (SELECT inode FROM pins UNION"
              " SELECT items.inode FROM items JOIN sub ON items.parent = sub.inode)"
              " SELECT coalesce(sum(size), 0) FROM items WHERE inode IN (SELECT inode FROM sub)"
              " AND folder = 0 AND materialised_version IS NOT NULL");
  return s.next() ? s.integer(0) : 0;
}

// Cleans up after deletions that leave the pin behind, such as remove.
Status ItemsTable::dropOrphanedPins(ReplicaDb& db) {
  return db.execute("DELETE FROM pins WHERE inode NOT IN (SELECT inode FROM items)");
}

// nullopt means that no anchor has been stored, which differs from a stored empty one.
std::optional<std::string> ItemsTable::anchor(ReplicaDb& db) {
  Statement s(db.statements(), "SELECT value FROM state WHERE key = 'anchor'");
  if (!s.next()) return std::nullopt;
  return s.text(0);
}

// Works for the first anchor and for later ones, as a conflict on the key turns the insert into an
// update.
Status ItemsTable::setAnchor(ReplicaDb& db, const std::string& anchor) {
  Statement s(db.statements(),
              "INSERT INTO state(key, value) VALUES('anchor', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.bind(1, anchor);
  return s.run();
}

// Kept in the same key-value table as the anchor, under its own key, and replaced on each call.
Status ItemsTable::setBoot(ReplicaDb& db, const std::string& bootId) {
  Statement boot(db.statements(), "INSERT OR REPLACE INTO state(key, value) VALUES('boot', ?1)");
  boot.bind(1, bootId);
  return boot.run();
}

}  // namespace korvane::daemon::store
