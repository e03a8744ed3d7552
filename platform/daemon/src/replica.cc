#include "replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>

#include "korvane/try.h"

#include "clock.h"
#include "file_names.h"
#include "sqlite_statements.h"
#include "errno_map.h"

namespace korvane::daemon {

namespace {

constexpr const char* kItemColumns =
    "inode, parent, name, identifier, parent_identifier, remote_name, folder, size, content_version, "
    "metadata_version, capabilities, content_type, listed, materialised_version, changed_ns, mode";

// The rows of the item ?1 and of everything below it, as the table `sub`.
constexpr const char* kSubtreeOf =
    "WITH RECURSIVE sub(inode) AS (SELECT ?1 UNION ALL"
    " SELECT items.inode FROM items JOIN sub ON items.parent = sub.inode)";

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
  if (!s.isNull(13)) item.materialisedVersion = s.text(13);
  item.changedNs = s.integer(14);
  if (!s.isNull(15)) item.mode = static_cast<std::uint32_t>(s.integer(15));
  return item;
}

constexpr std::string_view kLocalPrefix = "local:";

std::string newLocalIdentifier() {
  static Mutex mutex;
  static std::mt19937_64 generator GUARDED_BY(mutex){std::random_device{}()};
  MutexLock lock(mutex);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                static_cast<unsigned long long>(generator()));
  return std::string(kLocalPrefix) + text;
}

Error errnoError(int error) { return errorFromErrno(error, FileOperation::kWrite); }

constexpr std::uint64_t kLocalCapabilities = capability::kAllowsReading | capability::kAllowsWriting |
                                             capability::kAllowsReparenting | capability::kAllowsRenaming |
                                             capability::kAllowsDeleting;

}  // namespace

bool isLocalIdentifier(std::string_view identifier) { return identifier.starts_with(kLocalPrefix); }

RemoteItem RemoteItem::from(const Item& item) {
  RemoteItem out;
  out.identifier = item.itemIdentifier().value;
  out.parentIdentifier = item.parentItemIdentifier().value;
  out.filename = item.filename();
  out.contentType = item.contentType().value_or(std::string(kDataType));
  out.folder = out.contentType == kFolderType;
  out.size = out.folder ? 0 : std::max<std::int64_t>(0, item.documentSize().value_or(0));
  out.version = item.itemVersion().value_or(ItemVersion{});
  out.capabilities = item.capabilities();
  return out;
}

void Touched::merge(Touched other) {
  entries.insert(entries.end(), other.entries.begin(), other.entries.end());
  inodes.insert(inodes.end(), other.inodes.begin(), other.inodes.end());
  droppedContent.insert(droppedContent.end(), other.droppedContent.begin(), other.droppedContent.end());
  removed.insert(removed.end(), other.removed.begin(), other.removed.end());
}

// Made on the stack of a function that holds the replica's lock, and gone before it lets go.
class Replica::Transaction {
 public:
  explicit Transaction(Replica& replica) REQUIRES(replica.mutex_) : replica_(replica) {
    began_ = replica_.execute("BEGIN IMMEDIATE");
  }
  ~Transaction() {
    if (began_ && !committed_) (void)replica_.execute("ROLLBACK");
  }
  Status began() const { return began_; }
  Status commit() {
    // The constructor needed the lock, and the transaction lives within its scope; the analysis
    // cannot tie this object's replica_ to the caller's `this`.
    replica_.mutex_.assertHeld();
    Status done = replica_.execute("COMMIT");
    committed_ = done.has_value();
    return done;
  }

 private:
  Replica& replica_;
  Status began_;
  bool committed_ = false;
};

namespace {

// Pages in the log past which a pause in commits is waited for to copy it; SQLite's own default.
constexpr int kCheckpointPages = 1000;
// Past this (about 40 MiB), the commit copies the log itself, pause or not.
constexpr int kCommitCheckpointPages = 10000;
// Disk space kept for the write-ahead log, so that small commits work on a full disk.
constexpr off_t kLogReserveBytes = off_t{8} << 20;
// Of the log's reserve, what new items leave to the changes that need no space.
constexpr std::int64_t kReserveKeptBytes = std::int64_t{2} << 20;
// Commits this far apart make a pause.
constexpr auto kQuiet = std::chrono::milliseconds(25);

}  // namespace

Replica::Replica(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>(db)) {
  // Replaces SQLite's automatic checkpoint, which runs inside the commit that crosses its limit.
  sqlite3_wal_hook(db_, &Replica::walCommitted, this);
  checkpointer_ = std::jthread([this](std::stop_token stop) { checkpointWhenQuiet(stop); });
}

Replica::~Replica() {
  checkpointer_.request_stop();  // ends its waits
  checkpointer_.join();
  statements_.reset();
  sqlite3_close_v2(db_);  // copies what the log still holds
  if (wal_ >= 0) ::close(wal_);
}

int Replica::walCommitted(void* self, sqlite3* db, const char*, int pages) {
  auto& replica = *static_cast<Replica*>(self);
  replica.commits_.fetch_add(1);
  replica.walFrames_.store(pages);
  if (pages >= kCommitCheckpointPages) {
    // Under the replica's lock, as every commit is.
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  MutexLock lock(replica.checkpoint_mutex_);
  replica.last_commit_ = std::chrono::steady_clock::now();
  if (pages >= kCheckpointPages && !replica.checkpoint_wanted_) {
    replica.checkpoint_wanted_ = true;
    replica.checkpoint_due_.notifyOne();
  }
  return SQLITE_OK;
}

void Replica::checkpointWhenQuiet(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(checkpoint_mutex_);
      while (!checkpoint_wanted_) {
        if (!checkpoint_due_.wait(checkpoint_mutex_, stop)) return;
      }
      for (;;) {
        const auto quietFrom = last_commit_ + kQuiet;
        if (std::chrono::steady_clock::now() >= quietFrom) break;
        checkpoint_due_.waitUntil(checkpoint_mutex_, stop, quietFrom);
        if (stop.stop_requested()) return;
      }
      checkpoint_wanted_ = false;
    }
    MutexLock lock(mutex_);
    (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

Status Replica::execute(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  return {};
}

Result<std::unique_ptr<Replica>> Replica::open(const std::filesystem::path& file, const std::string& bootId) {
  // Room kept beside the replica for a start on a full disk (the log's own reserve goes with the
  // log at a clean close): given up when the replica cannot be opened without it, taken again
  // once the disk has room for it and as much again (after the log's reserve is taken).
  const std::filesystem::path reserve = file.string() + ".reserve";
  auto opened = openOnce(file, bootId);
  if (!opened && errnoFor(opened.error()) == ENOSPC && ::unlink(reserve.c_str()) == 0) {
    // A journalling file system gives freed blocks out again only once the removal is committed.
    if (const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
      (void)::syncfs(folder);
      ::close(folder);
    }
    opened = openOnce(file, bootId);
  }
  if (!opened) return opened;
  struct statvfs st {};
  if (::access(reserve.c_str(), F_OK) != 0 && ::statvfs(file.parent_path().c_str(), &st) == 0 &&
      static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) > 2 * kLogReserveBytes) {
    if (const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
      if (::posix_fallocate(fd, 0, kLogReserveBytes) != 0) (void)::unlink(reserve.c_str());
      ::close(fd);
    }
  }
  return opened;
}

Result<std::unique_ptr<Replica>> Replica::openOnce(const std::filesystem::path& file, const std::string& bootId) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqliteError(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  std::unique_ptr<Replica> replica(new Replica(db));
  sqlite3_busy_timeout(db, 5000);
  MutexLock lock(replica->mutex_);
  for (const char* sql : {
           // Only this daemon opens its replica: the file lock is taken once, not around every
           // statement, and the WAL needs no shared memory.
           "PRAGMA locking_mode=EXCLUSIVE",
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=NORMAL",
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
           "CREATE INDEX IF NOT EXISTS folders_by_parent ON items(parent) WHERE folder = 1",
           "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value BLOB NOT NULL)",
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
           "CREATE TABLE IF NOT EXISTS attempts("
           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " inode INTEGER NOT NULL,"
           " base BLOB NOT NULL,"
           " size INTEGER NOT NULL,"
           " modified_ns INTEGER NOT NULL,"
           " changed_ns INTEGER NOT NULL,"
           " sha256 TEXT,"
           " parent BLOB NOT NULL DEFAULT '',"
           " name BLOB NOT NULL DEFAULT '',"
           " searches INTEGER NOT NULL DEFAULT 0,"
           " move INTEGER NOT NULL DEFAULT 0)",
           "CREATE INDEX IF NOT EXISTS attempts_by_inode ON attempts(inode)",
           "CREATE TABLE IF NOT EXISTS held("
           " identifier BLOB PRIMARY KEY,"
           " parent_identifier BLOB NOT NULL,"
           " name BLOB NOT NULL,"
           " size INTEGER NOT NULL,"
           " content_version BLOB NOT NULL,"
           " metadata_version BLOB NOT NULL,"
           " capabilities INTEGER NOT NULL,"
           " content_type BLOB NOT NULL)",
           // Items kept on this device whatever the cache limit: a pinned folder stands for
           // everything below it.
           "CREATE TABLE IF NOT EXISTS pins(inode INTEGER PRIMARY KEY)",
           "DELETE FROM pins WHERE inode NOT IN (SELECT inode FROM items)",
           // Saves of items gone meanwhile are of no use any more.
           "DELETE FROM attempts WHERE (length(base) > 0 OR move != 0) AND inode NOT IN (SELECT inode FROM items)"
           " AND inode NOT IN (SELECT inode FROM pending)",
       }) {
    KORVANE_RETURN_IF_ERROR(replica->execute(sql));
  }
  {
    // Where the broker still has an item whose move is to be sent (replicas made before this was
    // kept have none).
    Statement has(*replica->statements_, "SELECT 1 FROM pragma_table_info('pending') WHERE name = 'from_parent'");
    if (has.step() != SQLITE_ROW) {
      KORVANE_RETURN_IF_ERROR(replica->execute("ALTER TABLE pending ADD COLUMN from_parent BLOB NOT NULL DEFAULT ''"));
    }
  }
  {
    // The permission bits given here (replicas made before they were kept have none).
    Statement has(*replica->statements_, "SELECT 1 FROM pragma_table_info('items') WHERE name = 'mode'");
    if (has.step() != SQLITE_ROW) KORVANE_RETURN_IF_ERROR(replica->execute("ALTER TABLE items ADD COLUMN mode INTEGER"));
  }
  {
    // The boot in which a working copy's bytes changed last, while they are not known to be on
    // stable storage; NULL once a flush made them durable (and in replicas made before this was
    // kept). After a power loss, bytes changed in an earlier boot and never flushed may be short,
    // empty or old: they are not sent.
    Statement has(*replica->statements_, "SELECT 1 FROM pragma_table_info('pending') WHERE name = 'bytes_boot'");
    if (has.step() != SQLITE_ROW) KORVANE_RETURN_IF_ERROR(replica->execute("ALTER TABLE pending ADD COLUMN bytes_boot BLOB"));
  }
  {
    // The same for the cached copy of an item's content: set whenever the cache takes a version
    // (a download, or a working copy the broker answered for), NULL once a flush synced it. After a
    // power loss such a copy is dropped, and fetched again when it is needed.
    Statement has(*replica->statements_, "SELECT 1 FROM pragma_table_info('items') WHERE name = 'bytes_boot'");
    if (has.step() != SQLITE_ROW) KORVANE_RETURN_IF_ERROR(replica->execute("ALTER TABLE items ADD COLUMN bytes_boot BLOB"));
    for (const char* sql : {
             "CREATE INDEX IF NOT EXISTS items_unsynced ON items(inode) WHERE bytes_boot IS NOT NULL",
             "CREATE TRIGGER IF NOT EXISTS items_materialised AFTER UPDATE OF materialised_version ON items"
             " WHEN NEW.materialised_version IS NOT NULL AND NEW.materialised_version IS NOT OLD.materialised_version"
             " BEGIN UPDATE items SET bytes_boot = (SELECT value FROM state WHERE key = 'boot')"
             " WHERE inode = NEW.inode; END",
         }) {
      KORVANE_RETURN_IF_ERROR(replica->execute(sql));
    }
  }
  {
    // Also the write that makes sure the log exists, to be synced.
    Statement boot(*replica->statements_, "INSERT OR REPLACE INTO state(key, value) VALUES('boot', ?1)");
    boot.bind(1, bootId);
    KORVANE_RETURN_IF_ERROR(boot.run());
  }
  Statement root(*replica->statements_,
                 "INSERT OR IGNORE INTO items(inode, parent, name, identifier, parent_identifier, remote_name, folder,"
                 " size, content_version, metadata_version, capabilities, content_type, changed_ns)"
                 " VALUES(1, 0, '', ?1, '', '', 1, 0, '', '', ?2, ?3, ?4)");
  root.bind(1, kRootContainerItemIdentifier.value)
      .bind(2, capability::kAllowsReading)
      .bind(3, std::string(kFolderType))
      .bind(4, nowNs());
  KORVANE_RETURN_IF_ERROR(root.run());
  // What was just made or changed is durable before anything is built on it: the log, and the
  // folder's entries of a new database and log.
  replica->wal_ = ::open((file.string() + "-wal").c_str(), O_RDWR | O_CLOEXEC);
  if (replica->wal_ < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  replica->folder_ = file.parent_path();
  {
    Statement pageSize(*replica->statements_, "PRAGMA page_size");
    if (pageSize.step() == SQLITE_ROW) replica->pageSize_ = pageSize.integer(0);
  }
  // The log's first blocks are taken now, beyond its end: SQLite writes it from the start again
  // after each checkpoint, so commits that fit (a removal, a rename, a broker's answer) still go in
  // when the disk is full. A file system without the call just goes without the reserve.
  (void)::fallocate(replica->wal_, FALLOC_FL_KEEP_SIZE, 0, kLogReserveBytes);
  KORVANE_RETURN_IF_ERROR(replica->sync());
  if (const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    const int synced = ::fsync(folder);
    const int error = errno;
    ::close(folder);
    if (synced != 0) return fail(errorFromErrno(error, FileOperation::kWrite));
  }
  return replica;
}

std::optional<ReplicaItem> Replica::itemLocked(std::uint64_t inode) const {
  Statement s(*statements_, (std::string("SELECT ") + kItemColumns + " FROM items WHERE inode = ?1").c_str());
  s.bind(1, inode);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return readItem(s);
}

std::optional<ReplicaItem> Replica::itemWithIdentifierLocked(const std::string& identifier) const {
  Statement s(*statements_, (std::string("SELECT ") + kItemColumns + " FROM items WHERE identifier = ?1").c_str());
  s.bind(1, identifier);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return readItem(s);
}

std::optional<ReplicaItem> Replica::item(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return itemLocked(inode);
}

std::optional<ReplicaItem> Replica::itemWithIdentifier(const std::string& identifier) const {
  MutexLock lock(mutex_);
  return itemWithIdentifierLocked(identifier);
}

std::optional<ReplicaItem> Replica::child(std::uint64_t parent, const std::string& name) const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              (std::string("SELECT ") + kItemColumns + " FROM items WHERE parent = ?1 AND name = ?2").c_str());
  s.bind(1, parent).bind(2, name);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return readItem(s);
}

std::vector<ReplicaItem> Replica::children(std::uint64_t parent) const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              (std::string("SELECT ") + kItemColumns + " FROM items WHERE parent = ?1 ORDER BY name").c_str());
  s.bind(1, parent);
  std::vector<ReplicaItem> out;
  while (s.step() == SQLITE_ROW) out.push_back(readItem(s));
  return out;
}

// --- kept on this device ---

bool Replica::pinnedLocked(std::uint64_t inode) const {
  // One folder up at a time: a recursive statement costs several times the few lookups of a path.
  // The top is its own row with parent 0; the bound stops at a loop.
  for (int depth = 0; inode != 0 && depth < 4096; ++depth) {
    Statement s(*statements_, "SELECT parent, EXISTS(SELECT 1 FROM pins WHERE inode = ?1) FROM items WHERE inode = ?1");
    s.bind(1, inode);
    if (s.step() != SQLITE_ROW) return false;
    if (s.integer(1) != 0) return true;
    inode = static_cast<std::uint64_t>(s.integer(0));
  }
  return false;
}

std::optional<Replica::KeepingFacts> Replica::keepingFacts(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "SELECT folder, listed, materialised_version IS NOT NULL AND materialised_version = content_version,"
              " EXISTS(SELECT 1 FROM pending WHERE pending.inode = ?1),"
              " parent, EXISTS(SELECT 1 FROM pins WHERE inode = ?1)"
              " FROM items WHERE inode = ?1");
  s.bind(1, inode);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return KeepingFacts{.folder = s.integer(0) != 0,
                      .listed = s.integer(1) != 0,
                      .materialised = s.integer(2) != 0,
                      .pinned = s.integer(5) != 0 || pinnedLocked(static_cast<std::uint64_t>(s.integer(4))),
                      .pending = s.integer(3) != 0};
}

bool Replica::pinned(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return pinnedLocked(inode);
}

Status Replica::pin(std::uint64_t inode) {
  MutexLock lock(mutex_);
  if (!itemLocked(inode)) return fail(errnoError(ENOENT));
  Statement s(*statements_, "INSERT OR IGNORE INTO pins(inode) VALUES(?1)");
  s.bind(1, inode);
  return s.run();
}

Status Replica::unpin(std::uint64_t inode) {
  MutexLock lock(mutex_);
  Statement s(*statements_, (std::string(kSubtreeOf) + " DELETE FROM pins WHERE inode IN (SELECT inode FROM sub)").c_str());
  s.bind(1, inode);
  return s.run();
}

std::vector<std::uint64_t> Replica::pins() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT inode FROM pins ORDER BY inode");
  std::vector<std::uint64_t> out;
  while (s.step() == SQLITE_ROW) out.push_back(static_cast<std::uint64_t>(s.integer(0)));
  return out;
}

std::vector<ReplicaItem> Replica::subtree(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              (std::string(kSubtreeOf) + " SELECT " + kItemColumns +
               " FROM items WHERE inode IN (SELECT inode FROM sub) ORDER BY inode")
                  .c_str());
  s.bind(1, inode);
  std::vector<ReplicaItem> out;
  while (s.step() == SQLITE_ROW) out.push_back(readItem(s));
  return out;
}

std::int64_t Replica::pinnedBytes() const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "WITH RECURSIVE sub(inode) AS (SELECT inode FROM pins UNION"
              " SELECT items.inode FROM items JOIN sub ON items.parent = sub.inode)"
              " SELECT coalesce(sum(size), 0) FROM items WHERE inode IN (SELECT inode FROM sub)"
              " AND folder = 0 AND materialised_version IS NOT NULL");
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

bool Replica::pendingBelowLocked(std::uint64_t folder) const {
  // Walks up from each pending item, not down from the folder: few items are pending at a time.
  Statement pending(*statements_, "SELECT inode FROM pending WHERE inode > 0");
  while (pending.step() == SQLITE_ROW) {
    auto inode = static_cast<std::uint64_t>(pending.integer(0));
    std::set<std::uint64_t> seen;
    while (inode != kRootInode && seen.insert(inode).second) {
      Statement up(*statements_, "SELECT parent FROM items WHERE inode = ?1");
      up.bind(1, inode);
      if (up.step() != SQLITE_ROW) break;
      inode = static_cast<std::uint64_t>(up.integer(0));
      if (inode == folder) return true;
    }
  }
  return false;
}

bool Replica::pendingBelow(std::uint64_t folder) const {
  MutexLock lock(mutex_);
  return pendingBelowLocked(folder);
}

std::optional<std::filesystem::path> Replica::relativePath(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  std::vector<std::string> names;
  std::set<std::uint64_t> seen;
  while (inode != kRootInode) {
    if (!seen.insert(inode).second) return std::nullopt;
    auto item = itemLocked(inode);
    if (!item) return std::nullopt;
    names.push_back(item->name);
    inode = item->parent;
  }
  std::filesystem::path path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
  return path;
}

Result<std::string> Replica::freeNameLocked(std::uint64_t parent, const std::string& shown,
                                             const std::string& identifier, std::uint64_t self) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = attempt == 0 ? shown : disambiguatedName(shown, identifier, attempt - 1);
    Statement s(*statements_, "SELECT inode FROM items WHERE parent = ?1 AND name = ?2");
    s.bind(1, parent).bind(2, candidate);
    if (s.step() != SQLITE_ROW || static_cast<std::uint64_t>(s.integer(0)) == self) return candidate;
  }
  return fail(Error::cocoa(cocoa::kFileWriteFileExists));
}

// Inserts or updates the item below `parentInode`; without a parent inode the item is out of view
// (its folder is not listed or not known) and is removed if the replica had it.
Result<Touched> Replica::upsertLocked(const RemoteItem& remote, std::optional<std::uint64_t> parentInode,
                                     bool parentShown, bool mayHoldBack) {
  Touched touched;
  auto existing = itemWithIdentifierLocked(remote.identifier);
  if (existing && existing->inode == kRootInode) return touched;
  // Local work on the item is newer than what the broker reports; sending it brings the answer.
  if (identifierPendingLocked(remote.identifier) || (existing && hasPendingLocked(existing->inode))) return touched;
  if (!parentInode) {
    KORVANE_RETURN_IF_ERROR(forgetHeldBackLocked(remote.identifier));
    if (existing) return removeLocked(existing->inode);
    return touched;
  }
  const std::string shown = shownName(remote.filename, remote.identifier);
  if (!existing && mayHoldBack) {
    KORVANE_ASSIGN_OR_RETURN(const bool held, holdBackLocked(remote));
    if (held) return touched;
  }
  if (!existing) {
    KORVANE_ASSIGN_OR_RETURN(auto name, freeNameLocked(*parentInode, shown, remote.identifier, 0));
    Statement s(*statements_,
                "INSERT INTO items(parent, name, identifier, parent_identifier, remote_name, folder, size,"
                " content_version, metadata_version, capabilities, content_type, changed_ns, used_ns)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0)");
    s.bind(1, *parentInode)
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
        .bind(12, nowNs());
    KORVANE_RETURN_IF_ERROR(s.run());
    if (parentShown) {
      touched.entries.emplace_back(*parentInode, name);
      touched.inodes.push_back(*parentInode);
    }
    return touched;
  }
  if (existing->remote.folder != remote.folder) {
    // A file became a folder or the other way round: a different thing under the same identifier.
    KORVANE_ASSIGN_OR_RETURN(touched, removeLocked(existing->inode));
    KORVANE_ASSIGN_OR_RETURN(auto added, upsertLocked(remote, parentInode, parentShown));
    touched.merge(std::move(added));
    return touched;
  }
  std::string name = existing->name;
  const bool moved = existing->parent != *parentInode || existing->remote.filename != remote.filename;
  if (moved) {
    KORVANE_ASSIGN_OR_RETURN(name, freeNameLocked(*parentInode, shown, remote.identifier, existing->inode));
    touched.entries.emplace_back(existing->parent, existing->name);
    touched.inodes.push_back(existing->parent);
    if (parentShown) {
      touched.entries.emplace_back(*parentInode, name);
      touched.inodes.push_back(*parentInode);
    }
  }
  const bool contentChanged = existing->remote.version.contentVersion != remote.version.contentVersion ||
                              existing->remote.size != remote.size;
  const bool changed = moved || contentChanged || existing->remote.version != remote.version ||
                       existing->remote.capabilities != remote.capabilities ||
                       existing->remote.contentType != remote.contentType;
  if (!changed) return touched;
  Statement s(*statements_,
              "UPDATE items SET parent = ?1, name = ?2, parent_identifier = ?3, remote_name = ?4, size = ?5,"
              " content_version = ?6, metadata_version = ?7, capabilities = ?8, content_type = ?9, changed_ns = ?10,"
              " materialised_version = CASE WHEN ?11 THEN NULL ELSE materialised_version END"
              " WHERE inode = ?12");
  s.bind(1, *parentInode)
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
      .bind(12, existing->inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  touched.inodes.push_back(existing->inode);
  if (contentChanged && existing->materialisedVersion) touched.droppedContent.push_back(existing->inode);
  return touched;
}

std::optional<std::uint64_t> Replica::listedFolderLocked(const std::string& identifier) const {
  auto folder = itemWithIdentifierLocked(identifier);
  if (!folder || !folder->remote.folder || !folder->listed) return std::nullopt;
  return folder->inode;
}

Result<bool> Replica::holdBackLocked(const RemoteItem& remote) {
  bool attempted = false;
  if (!remote.folder) {
    Statement s(*statements_,
                "SELECT 1 FROM attempts WHERE length(base) = 0 AND move = 0 AND parent = ?1 AND name = ?2 AND size = ?3");
    s.bind(1, remote.parentIdentifier).bind(2, remote.filename).bind(3, remote.size);
    attempted = s.step() == SQLITE_ROW;
  }
  if (!attempted) {
    KORVANE_RETURN_IF_ERROR(forgetHeldBackLocked(remote.identifier));
    return false;
  }
  Statement s(*statements_,
              "INSERT OR REPLACE INTO held(identifier, parent_identifier, name, size, content_version, metadata_version,"
              " capabilities, content_type) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, remote.identifier)
      .bind(2, remote.parentIdentifier)
      .bind(3, remote.filename)
      .bind(4, remote.size)
      .bind(5, remote.version.contentVersion)
      .bind(6, remote.version.metadataVersion)
      .bind(7, remote.capabilities)
      .bind(8, remote.contentType);
  KORVANE_RETURN_IF_ERROR(s.run());
  return true;
}

Status Replica::forgetHeldBackLocked(const std::string& identifier) {
  Statement s(*statements_, "DELETE FROM held WHERE identifier = ?1");
  s.bind(1, identifier);
  return s.run();
}

std::vector<RemoteItem> Replica::heldBack() const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "SELECT identifier, parent_identifier, name, size, content_version, metadata_version, capabilities,"
              " content_type FROM held ORDER BY identifier");
  std::vector<RemoteItem> out;
  while (s.step() == SQLITE_ROW) {
    RemoteItem item;
    item.identifier = s.text(0);
    item.parentIdentifier = s.text(1);
    item.filename = s.text(2);
    item.size = s.integer(3);
    item.version = ItemVersion{s.text(4), s.text(5)};
    item.capabilities = static_cast<std::uint64_t>(s.integer(6));
    item.contentType = s.text(7);
    out.push_back(std::move(item));
  }
  return out;
}

Status Replica::deleteHeldBack(const RemoteItem& item) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_RETURN_IF_ERROR(forgetHeldBackLocked(item.identifier));
  KORVANE_RETURN_IF_ERROR(addDeletionLocked(item.identifier, item.version));
  return transaction.commit();
}

Result<Touched> Replica::releaseHeldBack() {
  auto held = heldBack();
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  for (const auto& remote : held) {
    KORVANE_ASSIGN_OR_RETURN(const bool still, holdBackLocked(remote));
    if (still) continue;
    const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(remote, parent, true, false));
    touched.merge(std::move(changed));
  }
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Result<Touched> Replica::removeLocked(std::uint64_t inode) {
  Touched touched;
  if (inode == kRootInode) return touched;
  auto item = itemLocked(inode);
  if (!item) return touched;
  touched.entries.emplace_back(item->parent, item->name);
  touched.inodes.push_back(item->parent);
  Statement subtree(*statements_, (std::string(kSubtreeOf) +
                                    " SELECT items.inode, items.materialised_version IS NOT NULL FROM items"
                                    " JOIN sub ON items.inode = sub.inode")
                                       .c_str());
  subtree.bind(1, inode);
  std::vector<std::uint64_t> doomed;
  while (subtree.step() == SQLITE_ROW) {
    const auto each = static_cast<std::uint64_t>(subtree.integer(0));
    doomed.push_back(each);
    if (subtree.integer(1) != 0) touched.droppedContent.push_back(each);
  }
  for (std::uint64_t each : doomed) {
    for (const char* sql : {"DELETE FROM items WHERE inode = ?1", "DELETE FROM pins WHERE inode = ?1"}) {
      Statement s(*statements_, sql);
      s.bind(1, each);
      KORVANE_RETURN_IF_ERROR(s.run());
    }
    touched.inodes.push_back(each);
    touched.removed.push_back(each);
  }
  return touched;
}

Result<Touched> Replica::applyListing(std::uint64_t folder, const std::vector<RemoteItem>& items) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  // Until its first listing the mount has shown nothing of the folder, so the kernel caches no name
  // in it: invalidating the names added would only drop the entry a waiting lookup is about to
  // return (and with it the pages cached of a file opened through it).
  const auto before = itemLocked(folder);
  const bool shown = before && before->listed;
  std::set<std::string> present;
  for (const auto& item : items) present.insert(item.identifier);
  {
    Statement rows(*statements_, "SELECT inode, identifier FROM items WHERE parent = ?1"
                                 " AND inode NOT IN (SELECT inode FROM pending)");
    rows.bind(1, folder);
    KORVANE_RETURN_IF_ERROR(removeUnlistedLocked(rows, present, touched));
  }
  for (const auto& item : items) {
    if (replacedLocked(item)) continue;
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(item, folder, shown));
    touched.merge(std::move(changed));
  }
  Statement listed(*statements_, "UPDATE items SET listed = 1 WHERE inode = ?1");
  listed.bind(1, folder);
  KORVANE_RETURN_IF_ERROR(listed.run());
  // Its link count is known from now on.
  if (!shown) touched.inodes.push_back(folder);
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Status Replica::removeUnlistedLocked(Statement& rows, const std::set<std::string>& present, Touched& touched) {
  // Collected first: removing rows while the statement still walks the table would disturb it.
  std::vector<std::uint64_t> gone;
  while (rows.step() == SQLITE_ROW) {
    if (!present.contains(rows.text(1)) && !answeredLocked(rows.text(1))) {
      gone.push_back(static_cast<std::uint64_t>(rows.integer(0)));
    }
  }
  for (std::uint64_t inode : gone) {
    KORVANE_ASSIGN_OR_RETURN(auto removed, removeLocked(inode));
    touched.merge(std::move(removed));
  }
  return {};
}

Result<Touched> Replica::applyChanges(const std::vector<RemoteItem>& updated, const std::vector<std::string>& deleted,
                                      const std::string& anchor) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  for (const auto& identifier : deleted) {
    KORVANE_RETURN_IF_ERROR(forgetHeldBackLocked(identifier));
    if (auto item = itemWithIdentifierLocked(identifier); item && !hasPendingLocked(item->inode)) {
      KORVANE_ASSIGN_OR_RETURN(auto removed, removeLocked(item->inode));
      touched.merge(std::move(removed));
    }
  }
  for (const auto& remote : updated) {
    if (replacedLocked(remote)) continue;
    const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(remote, parent));
    touched.merge(std::move(changed));
  }
  KORVANE_RETURN_IF_ERROR(setAnchorLocked(anchor));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Result<Touched> Replica::applyFullListing(const std::vector<RemoteItem>& all, const std::string& anchor) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  // Held back again below where an attempt still stands for them.
  KORVANE_RETURN_IF_ERROR(execute("DELETE FROM held"));
  std::set<std::string> present{kRootContainerItemIdentifier.value};
  for (const auto& item : all) present.insert(item.identifier);
  {
    Statement rows(*statements_, "SELECT inode, identifier FROM items WHERE inode NOT IN (SELECT inode FROM pending)");
    KORVANE_RETURN_IF_ERROR(removeUnlistedLocked(rows, present, touched));
  }
  // Parents may come after their children in the listing: repeat until nothing more finds a place.
  std::vector<const RemoteItem*> waiting;
  for (const auto& item : all) {
    if (!replacedLocked(item)) waiting.push_back(&item);
  }
  bool progress = true;
  while (progress && !waiting.empty()) {
    progress = false;
    std::vector<const RemoteItem*> later;
    for (const RemoteItem* remote : waiting) {
      auto folder = itemWithIdentifierLocked(remote->parentIdentifier);
      if (!folder) {
        later.push_back(remote);
        continue;
      }
      std::optional<std::uint64_t> parent;
      if (folder->remote.folder && folder->listed) parent = folder->inode;
      KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(*remote, parent));
      touched.merge(std::move(changed));
      progress = true;
    }
    waiting = std::move(later);
  }
  // Whatever is left has no known parent (the trash, or below folders never listed).
  for (const RemoteItem* remote : waiting) {
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(*remote, std::nullopt));
    touched.merge(std::move(changed));
  }
  KORVANE_RETURN_IF_ERROR(setAnchorLocked(anchor));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Result<Touched> Replica::setMaterialised(std::uint64_t inode, const RemoteItem& remote) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto existing = itemLocked(inode);
  if (!existing || existing->remote.identifier != remote.identifier) return fail(Error::fileProvider(fp::kNoSuchItem));
  Touched touched;
  // A download whose record the broker gave before one of our sends was answered shows the item
  // as it was before that answer (under its old name, say): what the answer made stands, and the
  // bytes count as current only if the answer left them as they were.
  if (!replacedLocked(remote) &&
      (existing->remote.version != remote.version || existing->remote.size != remote.size)) {
    KORVANE_ASSIGN_OR_RETURN(touched, upsertLocked(remote, existing->parent));
  }
  Statement s(*statements_, "UPDATE items SET materialised_version = ?1, used_ns = ?2 WHERE inode = ?3");
  s.bind(1, remote.version.contentVersion).bind(2, nowNs()).bind(3, inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  // The download itself is the content now on disk: not stale.
  std::erase(touched.droppedContent, inode);
  return touched;
}

Status Replica::clearMaterialised(std::uint64_t inode) {
  MutexLock lock(mutex_);
  Statement s(*statements_, "UPDATE items SET materialised_version = NULL WHERE inode = ?1");
  s.bind(1, inode);
  return s.run();
}

Status Replica::markUsed(std::uint64_t inode) {
  MutexLock lock(mutex_);
  Statement s(*statements_, "UPDATE items SET used_ns = ?1 WHERE inode = ?2");
  s.bind(1, nowNs()).bind(2, inode);
  return s.run();
}

Status Replica::setMode(std::uint64_t inode, std::uint32_t mode) {
  MutexLock lock(mutex_);
  Statement s(*statements_, "UPDATE items SET mode = ?1 WHERE inode = ?2");
  s.bind(1, static_cast<std::int64_t>(mode)).bind(2, inode);
  return s.run();
}

// --- reports older than an answer ---

void Replica::noteReplaced(const std::string& identifier, const ItemVersion& version) {
  MutexLock lock(mutex_);
  noteReplacedLocked(identifier, version);
}

void Replica::noteReplacedLocked(const std::string& identifier, const ItemVersion& version) {
  replaced_.emplace(identifier, Replaced{version, ++replacedNotes_});
}

std::uint64_t Replica::replacedMark() const {
  MutexLock lock(mutex_);
  return replacedNotes_;
}

void Replica::forgetReplacedBefore(std::uint64_t mark) {
  MutexLock lock(mutex_);
  std::erase_if(replaced_, [&](const auto& each) { return each.second.mark <= mark; });
}

bool Replica::replacedLocked(const RemoteItem& item) const {
  auto [first, last] = replaced_.equal_range(item.identifier);
  return std::any_of(first, last, [&](const auto& each) { return each.second.version == item.version; });
}

bool Replica::answeredLocked(const std::string& identifier) const { return replaced_.contains(identifier); }

std::optional<std::string> Replica::anchor() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT value FROM state WHERE key = 'anchor'");
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.text(0);
}

Status Replica::setAnchorLocked(const std::string& anchor) {
  Statement s(*statements_, "INSERT INTO state(key, value) VALUES('anchor', ?1)"
                   " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.bind(1, anchor);
  return s.run();
}

Status Replica::setAnchor(const std::string& anchor) {
  MutexLock lock(mutex_);
  return setAnchorLocked(anchor);
}

std::int64_t Replica::itemCount() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT count(*) FROM items");
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

std::int64_t Replica::materialisedBytes() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT coalesce(sum(size), 0) FROM items WHERE materialised_version IS NOT NULL");
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> Replica::materialisedByUse() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT inode, size FROM items WHERE materialised_version IS NOT NULL"
                   " AND inode NOT IN (SELECT inode FROM pending) ORDER BY used_ns");
  // Pinned files are kept whatever the limit.
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  while (s.step() == SQLITE_ROW) out.emplace_back(static_cast<std::uint64_t>(s.integer(0)), s.integer(1));
  return out;
}

// --- local changes ---

bool Replica::hasPendingLocked(std::uint64_t inode) const {
  Statement s(*statements_, "SELECT 1 FROM pending WHERE inode = ?1");
  s.bind(1, inode);
  return s.step() == SQLITE_ROW;
}

bool Replica::identifierPendingLocked(const std::string& identifier) const {
  Statement s(*statements_, "SELECT 1 FROM pending WHERE identifier = ?1");
  s.bind(1, identifier);
  return s.step() == SQLITE_ROW;
}

Status Replica::addPendingLocked(std::uint64_t inode, const std::string& identifier, unsigned kinds,
                                 const ItemVersion& base) {
  Statement s(*statements_,
              "INSERT INTO pending(inode, kinds, identifier, base_content, base_metadata) VALUES(?1, ?2, ?3, ?4, ?5)"
              " ON CONFLICT(inode) DO UPDATE SET kinds = kinds | excluded.kinds, identifier = excluded.identifier,"
              " base_content = excluded.base_content, base_metadata = excluded.base_metadata,"
              " generation = generation + 1, not_before_ns = 0");
  s.bind(1, inode)
      .bind(2, std::int64_t{kinds})
      .bind(3, identifier)
      .bind(4, base.contentVersion)
      .bind(5, base.metadataVersion);
  return s.run();
}

bool Replica::roomToGrow(bool resuming) const {
  const std::int64_t kept = resuming ? 2 * kReserveKeptBytes : kReserveKeptBytes;
  struct statvfs disk {};
  if (::statvfs(folder_.c_str(), &disk) != 0) return true;  // nothing known: SQLite tells
  const std::int64_t free = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
  if (free >= 2 * kept) return true;
  // The log's blocks are taken up to its reserve or its size, whichever is further; frames are
  // written from its start after each checkpoint.
  struct stat log {};
  if (wal_ < 0 || ::fstat(wal_, &log) != 0) return true;
  constexpr std::int64_t kHeaderBytes = 32;
  constexpr std::int64_t kFrameHeaderBytes = 24;
  const std::int64_t taken = std::max<std::int64_t>(kLogReserveBytes, log.st_size);
  const std::int64_t used = kHeaderBytes + walFrames_.load() * (kFrameHeaderBytes + pageSize_);
  return taken - used + free >= kept;
}

bool Replica::diskFull() const {
  struct statvfs disk {};
  if (::statvfs(folder_.c_str(), &disk) != 0) return false;
  const std::int64_t free = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
  return free < kReserveKeptBytes || !roomToGrow();
}

Result<ReplicaItem> Replica::createLocal(std::uint64_t parent, const std::string& name, bool folder) {
  if (!roomToGrow()) return fail(errnoError(ENOSPC));
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto container = itemLocked(parent);
  if (!container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  {
    Statement taken(*statements_, "SELECT 1 FROM items WHERE parent = ?1 AND name = ?2");
    taken.bind(1, parent).bind(2, name);
    if (taken.step() == SQLITE_ROW) return fail(errnoError(EEXIST));
  }
  const std::string identifier = newLocalIdentifier();
  Statement s(*statements_,
              "INSERT INTO items(parent, name, identifier, parent_identifier, remote_name, folder, size,"
              " content_version, metadata_version, capabilities, content_type, listed, materialised_version,"
              " changed_ns, used_ns)"
              " VALUES(?1, ?2, ?3, ?4, ?2, ?5, 0, '', '', ?6, ?7, ?5, CASE WHEN ?5 THEN NULL ELSE '' END, ?8, ?8)");
  s.bind(1, parent)
      .bind(2, name)
      .bind(3, identifier)
      .bind(4, container->remote.identifier)
      .bind(5, std::int64_t{folder ? 1 : 0})
      .bind(6, kLocalCapabilities)
      .bind(7, std::string(folder ? kFolderType : kDataType))
      .bind(8, nowNs());
  KORVANE_RETURN_IF_ERROR(s.run());
  const auto inode = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
  KORVANE_RETURN_IF_ERROR(
      addPendingLocked(inode, identifier, pending::kCreate | (folder ? 0U : pending::kContent), ItemVersion{}));
  // A new file's bytes are its working copy's, written from now on without a word to the replica.
  if (!folder) KORVANE_RETURN_IF_ERROR(markBytesChangedLocked(inode));
  KORVANE_RETURN_IF_ERROR(touchFolderLocked(parent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  auto created = itemLocked(inode);
  if (!created) return fail(errnoError(EIO));
  return *created;
}

Status Replica::markContentChanged(std::uint64_t inode, const std::optional<std::string>& base) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = itemLocked(inode);
  if (!item) return fail(errnoError(ENOENT));
  if (base && *base != item->remote.version.contentVersion && !hasPendingLocked(inode)) {
    // While the item is pending, the broker's newer version stays out of the replica; it comes
    // back with the conflict's answer.
    Statement s(*statements_, "UPDATE items SET content_version = ?1 WHERE inode = ?2");
    s.bind(1, *base).bind(2, inode);
    KORVANE_RETURN_IF_ERROR(s.run());
    item->remote.version.contentVersion = *base;
  }
  KORVANE_RETURN_IF_ERROR(addPendingLocked(inode, item->remote.identifier, pending::kContent, item->remote.version));
  KORVANE_RETURN_IF_ERROR(markBytesChangedLocked(inode));
  return transaction.commit();
}

Status Replica::markBytesChangedLocked(std::uint64_t inode) {
  Statement unsynced(*statements_, "UPDATE pending SET bytes_boot = (SELECT value FROM state WHERE key = 'boot')"
                                   " WHERE inode = ?1");
  unsynced.bind(1, inode);
  return unsynced.run();
}

Result<Touched> Replica::renameLocal(std::uint64_t inode, std::uint64_t parent, const std::string& name,
                                     bool keepTarget) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = itemLocked(inode);
  auto container = itemLocked(parent);
  if (!item || !container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  Touched touched;
  {
    Statement taken(*statements_, "SELECT inode FROM items WHERE parent = ?1 AND name = ?2");
    taken.bind(1, parent).bind(2, name);
    if (taken.step() == SQLITE_ROW) {
      const auto target = static_cast<std::uint64_t>(taken.integer(0));
      if (target == inode) return touched;
      auto victim = itemLocked(target);
      if (keepTarget && victim && !victim->remote.folder && !item->remote.folder &&
          !isLocalIdentifier(victim->remote.identifier)) {
        KORVANE_ASSIGN_OR_RETURN(touched, takeOverLocked(*item, *victim));
        KORVANE_RETURN_IF_ERROR(touchFolderLocked(item->parent));
        KORVANE_RETURN_IF_ERROR(touchFolderLocked(parent));
        KORVANE_RETURN_IF_ERROR(transaction.commit());
        return touched;
      }
      KORVANE_ASSIGN_OR_RETURN(touched, removeLocalLocked(target));
    }
  }
  // Until a move is sent, the broker has the item where it was before the first of them.
  bool movedBefore = false;
  {
    Statement moved(*statements_, "SELECT (kinds & ?1) != 0 FROM pending WHERE inode = ?2");
    moved.bind(1, std::int64_t{pending::kMove}).bind(2, inode);
    movedBefore = moved.step() == SQLITE_ROW && moved.integer(0) != 0;
  }
  std::string brokerParent;
  if (!movedBefore) {
    if (auto from = itemLocked(item->parent)) brokerParent = from->remote.identifier;
  }
  Statement s(*statements_,
              "UPDATE items SET parent = ?1, name = ?2, remote_name = ?2, parent_identifier = ?3, changed_ns = ?4"
              " WHERE inode = ?5");
  s.bind(1, parent).bind(2, name).bind(3, container->remote.identifier).bind(4, nowNs()).bind(5, inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  KORVANE_RETURN_IF_ERROR(addPendingLocked(inode, item->remote.identifier, pending::kMove, item->remote.version));
  if (!movedBefore) {
    Statement from(*statements_, "UPDATE pending SET from_parent = ?1 WHERE inode = ?2");
    from.bind(1, brokerParent).bind(2, inode);
    KORVANE_RETURN_IF_ERROR(from.run());
  }
  KORVANE_RETURN_IF_ERROR(touchFolderLocked(item->parent));
  KORVANE_RETURN_IF_ERROR(touchFolderLocked(parent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Status Replica::touchFolderLocked(std::uint64_t folder) {
  Statement s(*statements_, "UPDATE items SET changed_ns = ?1 WHERE inode = ?2");
  s.bind(1, nowNs()).bind(2, folder);
  return s.run();
}

std::uint32_t Replica::subfolderCount(std::uint64_t folder) const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT count(*) FROM items WHERE parent = ?1 AND folder = 1");
  s.bind(1, folder);
  return s.step() == SQLITE_ROW ? static_cast<std::uint32_t>(s.integer(0)) : 0;
}

Result<std::int64_t> Replica::addDeletionLocked(const std::string& identifier, const ItemVersion& base) {
  // Keyed below zero: the identity no longer belongs to any row.
  Statement key(*statements_, "SELECT min(0, coalesce(min(inode), 0)) - 1 FROM pending");
  if (key.step() != SQLITE_ROW) return fail(sqliteError(db_, SQLITE_ERROR));
  const std::int64_t inode = key.integer(0);
  // A key is used again once the deletion that had it is done; what was sent under it then is not
  // this deletion's.
  Statement earlier(*statements_, "DELETE FROM attempts WHERE inode = ?1");
  earlier.bind(1, inode);
  KORVANE_RETURN_IF_ERROR(earlier.run());
  Statement s(*statements_,
              "INSERT INTO pending(inode, kinds, identifier, base_content, base_metadata) VALUES(?1, ?2, ?3, ?4, ?5)");
  s.bind(1, inode)
      .bind(2, std::int64_t{pending::kDelete})
      .bind(3, identifier)
      .bind(4, base.contentVersion)
      .bind(5, base.metadataVersion);
  KORVANE_RETURN_IF_ERROR(s.run());
  return inode;
}

Result<Touched> Replica::takeOverLocked(const ReplicaItem& source, const ReplicaItem& target) {
  Touched touched;
  unsigned carried = 0;
  std::string carriedFrom;
  {
    Statement s(*statements_, "SELECT kinds, from_parent FROM pending WHERE inode = ?1");
    s.bind(1, target.inode);
    if (s.step() == SQLITE_ROW) {
      carried = static_cast<unsigned>(s.integer(0)) & pending::kMove;
      if (carried != 0) carriedFrom = s.text(1);
    }
  }
  for (const char* sql : {"DELETE FROM pending WHERE inode = ?1", "DELETE FROM items WHERE inode = ?1"}) {
    Statement s(*statements_, sql);
    s.bind(1, target.inode);
    KORVANE_RETURN_IF_ERROR(s.run());
  }
  touched.inodes.push_back(target.inode);
  touched.removed.push_back(target.inode);
  if (target.materialisedVersion) touched.droppedContent.push_back(target.inode);
  // What the broker holds of the source, if anything, is not wanted any more.
  if (!isLocalIdentifier(source.remote.identifier)) {
    KORVANE_ASSIGN_OR_RETURN(const std::int64_t deletion,
                             addDeletionLocked(source.remote.identifier, source.remote.version));
    // Saves of the source whose answers were lost (one stopped as its bytes changed, say) go with
    // its deletion: the broker's version may be newer than the deletion's base by one of them, and
    // only their hashes tell that apart from a change made elsewhere.
    Statement lost(*statements_, "UPDATE attempts SET inode = ?1 WHERE inode = ?2 AND length(base) > 0");
    lost.bind(1, deletion).bind(2, source.inode);
    KORVANE_RETURN_IF_ERROR(lost.run());
  }
  Statement s(*statements_,
              "UPDATE items SET identifier = ?1, parent = ?2, name = ?3, parent_identifier = ?4, remote_name = ?5,"
              " content_version = ?6, metadata_version = ?7, capabilities = ?8, content_type = ?9,"
              " materialised_version = ?6, changed_ns = ?10 WHERE inode = ?11");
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
      .bind(11, source.inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  Statement record(*statements_,
                   "INSERT INTO pending(inode, kinds, identifier, base_content, base_metadata, from_parent)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
                   " ON CONFLICT(inode) DO UPDATE SET kinds = excluded.kinds, identifier = excluded.identifier,"
                   " base_content = excluded.base_content, base_metadata = excluded.base_metadata,"
                   " from_parent = excluded.from_parent, generation = generation + 1, not_before_ns = 0");
  record.bind(1, source.inode)
      .bind(2, std::int64_t{pending::kContent | carried})
      .bind(3, target.remote.identifier)
      .bind(4, target.remote.version.contentVersion)
      .bind(5, target.remote.version.metadataVersion)
      .bind(6, carriedFrom);
  KORVANE_RETURN_IF_ERROR(record.run());
  // Saves of the replaced item whose answers were lost are the moved row's to recognise now.
  KORVANE_RETURN_IF_ERROR(dropSaveAttemptsLocked(source.inode));
  Statement attempts(*statements_, "UPDATE attempts SET inode = ?1 WHERE inode = ?2");
  attempts.bind(1, source.inode).bind(2, target.inode);
  KORVANE_RETURN_IF_ERROR(attempts.run());
  return touched;
}

Result<Touched> Replica::removeLocalLocked(std::uint64_t inode) {
  auto item = itemLocked(inode);
  if (!item || inode == kRootInode) return fail(errnoError(ENOENT));
  KORVANE_ASSIGN_OR_RETURN(auto touched, removeLocked(inode));
  KORVANE_RETURN_IF_ERROR(touchFolderLocked(item->parent));
  // The subtree's own records go with it: the folder's deletion stands for them.
  Statement orphans(*statements_,
                    "DELETE FROM pending WHERE (kinds & ?1) = 0 AND inode NOT IN (SELECT inode FROM items)");
  orphans.bind(1, std::int64_t{pending::kDelete});
  KORVANE_RETURN_IF_ERROR(orphans.run());
  if (isLocalIdentifier(item->remote.identifier)) return touched;  // never sent: nothing to undo
  Statement s(*statements_,
              "INSERT INTO pending(inode, kinds, identifier, base_content, base_metadata) VALUES(?1, ?2, ?3, ?4, ?5)"
              " ON CONFLICT(inode) DO UPDATE SET kinds = excluded.kinds, identifier = excluded.identifier,"
              " base_content = excluded.base_content, base_metadata = excluded.base_metadata,"
              " generation = generation + 1, not_before_ns = 0");
  s.bind(1, inode)
      .bind(2, std::int64_t{pending::kDelete})
      .bind(3, item->remote.identifier)
      .bind(4, item->remote.version.contentVersion)
      .bind(5, item->remote.version.metadataVersion);
  KORVANE_RETURN_IF_ERROR(s.run());
  return touched;
}

Result<Touched> Replica::removeLocal(std::uint64_t inode) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_ASSIGN_OR_RETURN(auto touched, removeLocalLocked(inode));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// --- pending work ---

namespace {

// A pending record of bytes changed in another boot and never made durable since (see
// Replica::open). Without a boot of this run to compare with, every record is trusted.
#define KORVANE_BYTES_UNTRUSTED                                                                  \
  "((kinds & 2) != 0 AND bytes_boot IS NOT NULL AND (SELECT length(value) > 0 AND value IS NOT " \
  "bytes_boot FROM state WHERE key = 'boot'))"

constexpr const char* kPendingColumns =
    "sequence, inode, kinds, identifier, base_content, base_metadata, generation, not_before_ns, "
    KORVANE_BYTES_UNTRUSTED;

PendingOperation readPending(const Statement& s) {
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

}  // namespace

std::vector<PendingOperation> Replica::pendingOperations() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, (std::string("SELECT ") + kPendingColumns + " FROM pending ORDER BY sequence").c_str());
  std::vector<PendingOperation> out;
  while (s.step() == SQLITE_ROW) out.push_back(readPending(s));
  return out;
}

std::vector<PendingOperation> Replica::pendingOperationsAfter(std::int64_t sequence, int limit) const {
  MutexLock lock(mutex_);
  Statement s(*statements_, (std::string("SELECT ") + kPendingColumns +
                             " FROM pending WHERE sequence > ?1 ORDER BY sequence LIMIT ?2")
                                .c_str());
  s.bind(1, sequence).bind(2, std::int64_t{limit});
  std::vector<PendingOperation> out;
  while (s.step() == SQLITE_ROW) out.push_back(readPending(s));
  return out;
}

std::optional<PendingOperation> Replica::pendingFor(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  Statement s(*statements_, (std::string("SELECT ") + kPendingColumns + " FROM pending WHERE inode = ?1").c_str());
  s.bind(1, inode);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return readPending(s);
}

std::vector<PendingOperation> Replica::movesStillIn(const std::string& deleted) const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              (std::string("SELECT ") + kPendingColumns +
               " FROM pending WHERE (kinds & ?1) != 0 AND (kinds & ?2) = 0 AND length(from_parent) > 0"
               " AND (from_parent = ?3 OR from_parent IN (SELECT identifier FROM pending WHERE (kinds & ?4) != 0))"
               " ORDER BY sequence")
                  .c_str());
  s.bind(1, std::int64_t{pending::kMove})
      .bind(2, std::int64_t{pending::kCreate})
      .bind(3, deleted)
      .bind(4, std::int64_t{pending::kDelete});
  std::vector<PendingOperation> out;
  while (s.step() == SQLITE_ROW) out.push_back(readPending(s));
  return out;
}

bool Replica::deletionPending(const std::string& identifier) const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT 1 FROM pending WHERE identifier = ?1 AND (kinds & ?2) != 0");
  s.bind(1, identifier).bind(2, std::int64_t{pending::kDelete});
  return s.step() == SQLITE_ROW;
}

std::int64_t Replica::pendingCount() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT count(*) FROM pending");
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

std::int64_t Replica::sendablePendingCount() const {
  MutexLock lock(mutex_);
  Statement s(*statements_, "SELECT count(*) FROM pending WHERE NOT " KORVANE_BYTES_UNTRUSTED);
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

Status Replica::markBytesDurable(const std::vector<std::uint64_t>& inodes) {
  if (inodes.empty()) return {};
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  for (std::uint64_t inode : inodes) {
    Statement s(*statements_, "UPDATE pending SET bytes_boot = NULL WHERE inode = ?1 AND bytes_boot IS NOT NULL");
    s.bind(1, inode);
    KORVANE_RETURN_IF_ERROR(s.run());
  }
  return transaction.commit();
}

std::vector<std::pair<std::uint64_t, std::string>> Replica::unsyncedMaterialised() const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "SELECT inode, materialised_version FROM items WHERE bytes_boot IS NOT NULL"
              " AND materialised_version IS NOT NULL");
  std::vector<std::pair<std::uint64_t, std::string>> out;
  while (s.step() == SQLITE_ROW) out.emplace_back(static_cast<std::uint64_t>(s.integer(0)), s.text(1));
  return out;
}

Status Replica::markMaterialisedDurable(const std::vector<std::pair<std::uint64_t, std::string>>& synced) {
  if (synced.empty()) return {};
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  for (const auto& [inode, version] : synced) {
    Statement s(*statements_, "UPDATE items SET bytes_boot = NULL WHERE inode = ?1 AND materialised_version = ?2");
    s.bind(1, inode).bind(2, version);
    KORVANE_RETURN_IF_ERROR(s.run());
  }
  return transaction.commit();
}

Result<std::vector<std::uint64_t>> Replica::forgetUnsyncedMaterialised() {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  // Working copies with bytes to send are the pending records' business (see bytesUntrusted).
  constexpr const char* kWhere =
      " WHERE bytes_boot IS NOT NULL AND materialised_version IS NOT NULL"
      " AND (SELECT length(value) > 0 AND value IS NOT items.bytes_boot FROM state WHERE key = 'boot')"
      " AND inode NOT IN (SELECT inode FROM pending WHERE (kinds & 2) != 0)";
  std::vector<std::uint64_t> out;
  {
    Statement s(*statements_, (std::string("SELECT inode FROM items") + kWhere).c_str());
    while (s.step() == SQLITE_ROW) out.push_back(static_cast<std::uint64_t>(s.integer(0)));
  }
  KORVANE_RETURN_IF_ERROR(
      execute((std::string("UPDATE items SET materialised_version = NULL, bytes_boot = NULL") + kWhere).c_str()));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return out;
}

bool Replica::syncNeeded() const {
  MutexLock lock(sync_mutex_);
  return commits_.load() != synced_;
}

Status Replica::sync() {
  MutexLock lock(sync_mutex_);
  // Every commit counted so far is in the log; syncing the log makes them durable (the database
  // file is synced by every checkpoint before the log is reused).
  const std::uint64_t target = commits_.load();
  if (target == synced_) return {};
  if (::fdatasync(wal_) != 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
  synced_ = target;
  return {};
}

Status Replica::rebaseDeletionLocked(const std::string& identifier, const ItemVersion& sentBase,
                                     const ItemVersion& saved) {
  Statement s(*statements_,
              "UPDATE pending SET base_content = ?1, base_metadata = ?2"
              " WHERE identifier = ?3 AND (kinds & ?4) != 0 AND base_content = ?5");
  s.bind(1, saved.contentVersion)
      .bind(2, saved.metadataVersion)
      .bind(3, identifier)
      .bind(4, std::int64_t{pending::kDelete})
      .bind(5, sentBase.contentVersion);
  return s.run();
}

Status Replica::removeUnwantedLocked(const std::string& identifier, std::uint64_t sender, Touched& touched) {
  // The change feed may have shown the new item before its creation's answer came: that row is
  // the item nobody wants, and goes with it rather than once its deletion has been sent.
  auto twin = itemWithIdentifierLocked(identifier);
  if (!twin || twin->inode == sender || hasPendingLocked(twin->inode)) return {};
  KORVANE_ASSIGN_OR_RETURN(auto removed, removeLocked(twin->inode));
  touched.merge(std::move(removed));
  return {};
}

Result<Touched> Replica::finishSent(std::uint64_t inode, unsigned sent, std::int64_t generation,
                                    const std::string& sentIdentifier, const RemoteItem& answer,
                                    bool contentCurrent, const ItemVersion& sentBase, bool* contentTaken) {
  if (contentTaken != nullptr) *contentTaken = false;
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  auto item = itemLocked(inode);
  std::optional<PendingOperation> record;
  {
    Statement s(*statements_, (std::string("SELECT ") + kPendingColumns + " FROM pending WHERE inode = ?1").c_str());
    s.bind(1, inode);
    if (s.step() == SQLITE_ROW) record = readPending(s);
  }
  noteReplacedLocked(isLocalIdentifier(sentIdentifier) ? answer.identifier : sentIdentifier,
                     isLocalIdentifier(sentIdentifier) ? ItemVersion{} : sentBase);
  // What a creation made is the row's own now, or is deleted below: either way not shown apart.
  if ((sent & pending::kCreate) != 0) KORVANE_RETURN_IF_ERROR(forgetHeldBackLocked(answer.identifier));
  if (!item) {
    // Removed here while it was being sent: what the broker now holds is to be deleted as well.
    // A deletion on record for another identity (one the row took over meanwhile) stays as it is.
    if ((sent & pending::kCreate) != 0) KORVANE_RETURN_IF_ERROR(removeUnwantedLocked(answer.identifier, inode, touched));
    if ((sent & pending::kCreate) != 0 && record && (record->kinds & pending::kDelete) != 0 &&
        record->identifier != answer.identifier) {
      KORVANE_RETURN_IF_ERROR(addDeletionLocked(answer.identifier, answer.version));
    } else if ((sent & pending::kCreate) != 0 && (!record || (record->kinds & pending::kDelete) == 0)) {
      Statement s(*statements_,
                  "INSERT INTO pending(inode, kinds, identifier, base_content, base_metadata) VALUES(?1, ?2, ?3, ?4, ?5)"
                  " ON CONFLICT(inode) DO UPDATE SET kinds = excluded.kinds, identifier = excluded.identifier,"
                  " base_content = excluded.base_content, base_metadata = excluded.base_metadata");
      s.bind(1, inode)
          .bind(2, std::int64_t{pending::kDelete})
          .bind(3, answer.identifier)
          .bind(4, answer.version.contentVersion)
          .bind(5, answer.version.metadataVersion);
      KORVANE_RETURN_IF_ERROR(s.run());
    }
    if ((sent & pending::kCreate) == 0 && (sent & pending::kContent) != 0) {
      // Deleted here while its last save was under way: the deletion is of the saved version.
      KORVANE_RETURN_IF_ERROR(rebaseDeletionLocked(sentIdentifier, sentBase, answer.version));
    }
    if ((sent & pending::kCreate) == 0 && !isLocalIdentifier(sentIdentifier)) {
      // Another row took over the identity meanwhile (an editor's safe save): it is based on the
      // version this send made, or its own send would be refused as a change made elsewhere.
      auto heir = itemWithIdentifierLocked(sentIdentifier);
      if (heir && (sent & pending::kContent) != 0 && heir->remote.version.contentVersion == sentBase.contentVersion) {
        Statement s(*statements_, "UPDATE items SET content_version = ?1, metadata_version = ?2 WHERE inode = ?3");
        s.bind(1, answer.version.contentVersion).bind(2, answer.version.metadataVersion).bind(3, heir->inode);
        KORVANE_RETURN_IF_ERROR(s.run());
      } else if (heir && (sent & pending::kContent) == 0 &&
                 heir->remote.version.metadataVersion == sentBase.metadataVersion) {
        // A move or rename: only the name and place moved on.
        Statement s(*statements_, "UPDATE items SET metadata_version = ?1 WHERE inode = ?2");
        s.bind(1, answer.version.metadataVersion).bind(2, heir->inode);
        KORVANE_RETURN_IF_ERROR(s.run());
      }
    }
    KORVANE_RETURN_IF_ERROR(transaction.commit());
    return touched;
  }
  if (item->remote.identifier != sentIdentifier) {
    // The row took over another item's identity while this was being sent: a creation made an
    // item nobody wants, and a save moved on the version its deletion must name.
    if ((sent & pending::kCreate) != 0) {
      KORVANE_RETURN_IF_ERROR(removeUnwantedLocked(answer.identifier, inode, touched));
      KORVANE_RETURN_IF_ERROR(addDeletionLocked(answer.identifier, answer.version));
    } else if ((sent & pending::kContent) != 0) {
      KORVANE_RETURN_IF_ERROR(rebaseDeletionLocked(sentIdentifier, sentBase, answer.version));
    }
    KORVANE_RETURN_IF_ERROR(transaction.commit());
    return touched;
  }
  if ((sent & pending::kCreate) != 0) {
    // The broker took the creation for a repeat of an earlier one of the same name, place and
    // bytes whose item is still there because its deletion from here has not gone yet (it was
    // refused for now and waits to be tried again): that item is this one now, and is not deleted.
    Statement undone(*statements_, "DELETE FROM pending WHERE identifier = ?1 AND kinds = ?2 AND inode != ?3");
    undone.bind(1, answer.identifier).bind(2, std::int64_t{pending::kDelete}).bind(3, inode);
    KORVANE_RETURN_IF_ERROR(undone.run());
  }
  if ((sent & pending::kCreate) != 0 && answer.identifier != item->remote.identifier) {
    // The broker took the creation for a repeat of an earlier one from here, whose item is still
    // where this one is to be made because that item's own move or removal is still to be sent:
    // it is not this row's item. Made again once that one has moved on (the caller retries).
    if (auto twin = itemWithIdentifierLocked(answer.identifier); twin && twin->inode != inode &&
                                                                  hasPendingLocked(twin->inode)) {
      return fail(errnoError(EAGAIN));
    }
  }
  // A row the change feed added for the new item meanwhile is this very item.
  if (answer.identifier != item->remote.identifier) {
    if (auto twin = itemWithIdentifierLocked(answer.identifier); twin && twin->inode != inode) {
      KORVANE_ASSIGN_OR_RETURN(auto removed, removeLocked(twin->inode));
      touched.merge(std::move(removed));
    }
  }
  unsigned remaining = record ? record->kinds : 0;
  if (record && record->generation == generation) {
    remaining &= ~(sent & ~pending::kContent);
  } else {
    remaining &= ~(sent & pending::kCreate);
  }
  // Bytes written while they were being sent are not on the broker yet, whether or not the
  // record was touched meanwhile: only the caller knows.
  if (contentCurrent) remaining &= ~pending::kContent;
  const bool contentSent = (sent & pending::kContent) != 0;
  const bool wasMaterialised = isMaterialised(*item);
  std::string name = item->name;
  std::string remoteName = item->remote.filename;
  if ((remaining & pending::kMove) == 0 && answer.filename != item->remote.filename) {
    // The broker chose another name (a sibling held it): show that one.
    KORVANE_ASSIGN_OR_RETURN(name, freeNameLocked(item->parent, shownName(answer.filename, answer.identifier),
                                                  answer.identifier, inode));
    remoteName = answer.filename;
    touched.entries.emplace_back(item->parent, item->name);
    touched.entries.emplace_back(item->parent, name);
    touched.inodes.push_back(item->parent);
  }
  Statement s(*statements_,
              "UPDATE items SET identifier = ?1, name = ?2, remote_name = ?3, content_version = ?4,"
              " metadata_version = ?5, capabilities = ?6, content_type = ?7,"
              " size = CASE WHEN ?8 THEN ?9 ELSE size END,"
              " materialised_version = CASE WHEN ?10 THEN ?4 ELSE materialised_version END"
              " WHERE inode = ?11");
  s.bind(1, answer.identifier)
      .bind(2, name)
      .bind(3, remoteName)
      .bind(4, answer.version.contentVersion)
      .bind(5, answer.version.metadataVersion)
      .bind(6, answer.capabilities)
      .bind(7, answer.contentType)
      .bind(8, std::int64_t{contentSent ? 1 : 0})
      .bind(9, answer.size)
      .bind(10, std::int64_t{(!item->remote.folder && (contentSent || wasMaterialised)) ? 1 : 0})
      .bind(11, inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  if (contentSent) KORVANE_RETURN_IF_ERROR(dropSaveAttemptsLocked(inode));
  if (contentTaken != nullptr) *contentTaken = contentCurrent;
  if (remaining == 0) {
    Statement done(*statements_, "DELETE FROM pending WHERE inode = ?1");
    done.bind(1, inode);
    KORVANE_RETURN_IF_ERROR(done.run());
  } else {
    // A move still to be sent takes the item from where the broker has put it now.
    Statement left(*statements_,
                   "UPDATE pending SET kinds = ?1, identifier = ?2, not_before_ns = 0,"
                   " from_parent = CASE WHEN ?1 & ?4 THEN ?5 ELSE '' END WHERE inode = ?3");
    left.bind(1, std::int64_t{remaining})
        .bind(2, answer.identifier)
        .bind(3, inode)
        .bind(4, std::int64_t{pending::kMove})
        .bind(5, answer.parentIdentifier);
    KORVANE_RETURN_IF_ERROR(left.run());
  }
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Status Replica::dropPending(const PendingOperation& operation, unsigned kinds) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Statement clear(*statements_, "UPDATE pending SET kinds = kinds & ~?1 WHERE inode = ?2 AND identifier = ?3");
  clear.bind(1, std::int64_t{kinds}).bind(2, operation.inode).bind(3, operation.identifier);
  KORVANE_RETURN_IF_ERROR(clear.run());
  Statement gone(*statements_, "DELETE FROM pending WHERE inode = ?1 AND kinds = 0");
  gone.bind(1, operation.inode);
  KORVANE_RETURN_IF_ERROR(gone.run());
  return transaction.commit();
}

Status Replica::deferPending(std::uint64_t inode, std::int64_t notBeforeNs) {
  MutexLock lock(mutex_);
  Statement s(*statements_, "UPDATE pending SET not_before_ns = ?1 WHERE inode = ?2");
  s.bind(1, notBeforeNs).bind(2, inode);
  return s.run();
}

Status Replica::clearDeferrals() {
  MutexLock lock(mutex_);
  return execute("UPDATE pending SET not_before_ns = 0 WHERE not_before_ns != 0");
}

// --- sends whose outcome is unknown ---

Status Replica::dropSaveAttemptsLocked(std::uint64_t inode) {
  Statement s(*statements_, "DELETE FROM attempts WHERE inode = ?1 AND length(base) > 0");
  s.bind(1, inode);
  return s.run();
}

Result<std::int64_t> Replica::beginAttempt(std::uint64_t inode, const SentAttempt& attempt,
                                           std::optional<std::int64_t> pendingGeneration) {
  MutexLock lock(mutex_);
  if (pendingGeneration) {
    Statement current(*statements_, "SELECT generation FROM pending WHERE inode = ?1");
    current.bind(1, inode);
    if (current.step() != SQLITE_ROW || current.integer(0) != *pendingGeneration) return fail(errnoError(ESTALE));
  }
  Statement s(*statements_,
              "INSERT INTO attempts(inode, base, size, modified_ns, changed_ns, parent, name, move, sha256)"
              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  s.bind(1, inode)
      .bind(2, attempt.base)
      .bind(3, attempt.size)
      .bind(4, attempt.modifiedNs)
      .bind(5, attempt.changedNs)
      .bind(6, attempt.parentIdentifier)
      .bind(7, attempt.name)
      .bind(8, std::int64_t{attempt.move ? 1 : 0});
  if (attempt.sha256) {
    s.bind(9, *attempt.sha256);
  } else {
    s.bindNull(9);
  }
  KORVANE_RETURN_IF_ERROR(s.run());
  return sqlite3_last_insert_rowid(db_);
}

Status Replica::settleAttempt(std::int64_t id, const std::optional<std::string>& sha256) {
  MutexLock lock(mutex_);
  if (!sha256) {
    Statement s(*statements_, "DELETE FROM attempts WHERE id = ?1");
    s.bind(1, id);
    return s.run();
  }
  Statement s(*statements_, "UPDATE attempts SET sha256 = ?1 WHERE id = ?2");
  s.bind(1, *sha256).bind(2, id);
  return s.run();
}

Status Replica::dropUnhashedAttempt(std::int64_t id) {
  MutexLock lock(mutex_);
  Statement s(*statements_, "DELETE FROM attempts WHERE id = ?1 AND sha256 IS NULL");
  s.bind(1, id);
  return s.run();
}

std::vector<std::pair<std::uint64_t, SentAttempt>> Replica::attempts(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "SELECT id, inode, base, size, modified_ns, changed_ns, sha256, parent, name, move FROM attempts"
              " WHERE ?1 = 0 OR inode = ?1 ORDER BY id");
  s.bind(1, inode);
  std::vector<std::pair<std::uint64_t, SentAttempt>> out;
  while (s.step() == SQLITE_ROW) {
    SentAttempt attempt;
    attempt.id = s.integer(0);
    attempt.base = s.text(2);
    attempt.size = s.integer(3);
    attempt.modifiedNs = s.integer(4);
    attempt.changedNs = s.integer(5);
    if (!s.isNull(6)) attempt.sha256 = s.text(6);
    attempt.parentIdentifier = s.text(7);
    attempt.name = s.text(8);
    attempt.move = s.integer(9) != 0;
    out.emplace_back(static_cast<std::uint64_t>(s.integer(1)), std::move(attempt));
  }
  return out;
}

bool Replica::standsForLocked(std::uint64_t inode, const std::string& identifier) const {
  if (auto item = itemLocked(inode)) return item->remote.identifier == identifier;
  Statement s(*statements_, "SELECT identifier FROM pending WHERE inode = ?1");
  s.bind(1, inode);
  return s.step() != SQLITE_ROW || s.text(0) == identifier;
}

Status Replica::rebaseMetadata(std::uint64_t inode, const std::string& identifier, const std::string& metadataVersion,
                               const std::string& brokerParent) {
  MutexLock lock(mutex_);
  if (!standsForLocked(inode, identifier)) return {};
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Statement row(*statements_, "UPDATE items SET metadata_version = ?1 WHERE inode = ?2");
  row.bind(1, metadataVersion).bind(2, inode);
  KORVANE_RETURN_IF_ERROR(row.run());
  Statement moves(*statements_, "DELETE FROM attempts WHERE inode = ?1 AND move != 0");
  moves.bind(1, inode);
  KORVANE_RETURN_IF_ERROR(moves.run());
  Statement due(*statements_, "UPDATE pending SET not_before_ns = 0, from_parent = ?1 WHERE inode = ?2");
  due.bind(1, brokerParent).bind(2, inode);
  KORVANE_RETURN_IF_ERROR(due.run());
  return transaction.commit();
}

std::int64_t Replica::lostCreationCount() const {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "SELECT count(*) FROM attempts LEFT JOIN items ON items.inode = attempts.inode"
              " WHERE attempts.sha256 IS NOT NULL AND length(attempts.base) = 0 AND attempts.move = 0"
              " AND (items.inode IS NULL OR instr(items.identifier, CAST(?1 AS BLOB)) != 1)");
  s.bind(1, std::string(kLocalPrefix));
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

Status Replica::forgetCreationAttempts(std::uint64_t inode, const std::string& parentIdentifier,
                                       const std::string& name) {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "DELETE FROM attempts WHERE inode = ?1 AND length(base) = 0 AND move = 0 AND parent = ?2 AND name = ?3");
  s.bind(1, inode).bind(2, parentIdentifier).bind(3, name);
  return s.run();
}

Status Replica::forgetLostCreationsAt(const std::string& parentIdentifier, const std::string& name) {
  MutexLock lock(mutex_);
  Statement s(*statements_,
              "DELETE FROM attempts WHERE length(base) = 0 AND move = 0 AND parent = ?1 AND name = ?2"
              " AND inode NOT IN (SELECT inode FROM items)");
  s.bind(1, parentIdentifier).bind(2, name);
  return s.run();
}

Result<std::int64_t> Replica::countSearch(std::int64_t id) {
  MutexLock lock(mutex_);
  Statement s(*statements_, "UPDATE attempts SET searches = searches + 1 WHERE id = ?1 RETURNING searches");
  s.bind(1, id);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return s.integer(0);
  if (rc == SQLITE_DONE) return std::int64_t{0};
  return fail(sqliteError(db_, rc));
}

Status Replica::rebase(std::uint64_t inode, const std::string& identifier, const ItemVersion& version) {
  MutexLock lock(mutex_);
  if (!standsForLocked(inode, identifier)) return {};
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  if (auto item = itemLocked(inode)) noteReplacedLocked(item->remote.identifier, item->remote.version);
  Statement row(*statements_, "UPDATE items SET content_version = ?1, metadata_version = ?2 WHERE inode = ?3");
  row.bind(1, version.contentVersion).bind(2, version.metadataVersion).bind(3, inode);
  KORVANE_RETURN_IF_ERROR(row.run());
  Statement record(*statements_,
                   "UPDATE pending SET base_content = ?1, base_metadata = ?2, not_before_ns = 0 WHERE inode = ?3");
  record.bind(1, version.contentVersion).bind(2, version.metadataVersion).bind(3, inode);
  KORVANE_RETURN_IF_ERROR(record.run());
  KORVANE_RETURN_IF_ERROR(dropSaveAttemptsLocked(inode));
  return transaction.commit();
}

// --- what the broker answered instead ---

Result<Touched> Replica::applyItem(const RemoteItem& remote) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
  KORVANE_ASSIGN_OR_RETURN(auto touched, upsertLocked(remote, parent, true, false));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Result<Touched> Replica::splitConflict(std::uint64_t inode, const std::string& conflictName, const RemoteItem& remote) {
  MutexLock lock(mutex_);
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = itemLocked(inode);
  if (!item) return fail(errnoError(ENOENT));
  Touched touched;
  if (item->remote.identifier != remote.identifier) return touched;
  const std::string identifier = newLocalIdentifier();
  KORVANE_ASSIGN_OR_RETURN(auto name, freeNameLocked(item->parent, conflictName, identifier, inode));
  Statement s(*statements_,
              "UPDATE items SET identifier = ?1, name = ?2, remote_name = ?2, content_version = '',"
              " metadata_version = '', capabilities = ?3, materialised_version = '', changed_ns = ?4 WHERE inode = ?5");
  s.bind(1, identifier).bind(2, name).bind(3, kLocalCapabilities).bind(4, nowNs()).bind(5, inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  Statement record(*statements_,
                   "INSERT INTO pending(inode, kinds, identifier) VALUES(?1, ?2, ?3)"
                   " ON CONFLICT(inode) DO UPDATE SET kinds = excluded.kinds, identifier = excluded.identifier,"
                   " base_content = '', base_metadata = '', generation = generation + 1, not_before_ns = 0");
  record.bind(1, inode).bind(2, std::int64_t{pending::kCreate | pending::kContent}).bind(3, identifier);
  KORVANE_RETURN_IF_ERROR(record.run());
  KORVANE_RETURN_IF_ERROR(dropSaveAttemptsLocked(inode));
  touched.entries.emplace_back(item->parent, item->name);
  touched.entries.emplace_back(item->parent, name);
  touched.inodes.push_back(item->parent);
  touched.inodes.push_back(inode);
  const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
  KORVANE_ASSIGN_OR_RETURN(auto added, upsertLocked(remote, parent));
  touched.merge(std::move(added));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Status Replica::recreateLocal(std::uint64_t inode, const std::string& identifier) {
  MutexLock lock(mutex_);
  if (!standsForLocked(inode, identifier)) return {};
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const std::string fresh = newLocalIdentifier();
  Statement s(*statements_,
              "UPDATE items SET identifier = ?1, content_version = '', metadata_version = '', capabilities = ?2,"
              " materialised_version = '' WHERE inode = ?3");
  s.bind(1, fresh).bind(2, kLocalCapabilities).bind(3, inode);
  KORVANE_RETURN_IF_ERROR(s.run());
  Statement record(*statements_,
                   "UPDATE pending SET kinds = ?1, identifier = ?2, base_content = '', base_metadata = '',"
                   " generation = generation + 1, not_before_ns = 0 WHERE inode = ?3");
  record.bind(1, std::int64_t{pending::kCreate | pending::kContent}).bind(2, fresh).bind(3, inode);
  KORVANE_RETURN_IF_ERROR(record.run());
  KORVANE_RETURN_IF_ERROR(dropSaveAttemptsLocked(inode));
  return transaction.commit();
}

Result<Touched> Replica::forget(std::uint64_t inode, const std::string& identifier) {
  MutexLock lock(mutex_);
  if (!standsForLocked(inode, identifier)) return Touched{};
  Transaction transaction(*this);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Statement record(*statements_, "DELETE FROM pending WHERE inode = ?1");
  record.bind(1, inode);
  KORVANE_RETURN_IF_ERROR(record.run());
  KORVANE_RETURN_IF_ERROR(dropSaveAttemptsLocked(inode));
  KORVANE_ASSIGN_OR_RETURN(auto touched, removeLocked(inode));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

}  // namespace korvane::daemon
