#include "store/replica_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "errno_map.h"
#include "korvane/try.h"
#include "log.h"
#include "store/schema.h"

namespace korvane::daemon::store {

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

std::int64_t freeBytes(const struct statvfs& disk) {
  return static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
}

// The reserve file kept beside the replica was given up: a journalling file system gives its
// blocks out again only once the removal is committed.
void commitRemovalIn(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) {
    log::warning("replica: the removal of its reserve in %s was not synced: %s", folder.c_str(), std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

// Room kept beside the replica for a start on a full disk (the log's own reserve goes with the log
// at a clean close), taken once the disk has room for it and as much again.
void takeReserve(const std::filesystem::path& reserve) {
  struct statvfs disk {};
  if (::access(reserve.c_str(), F_OK) == 0 || ::statvfs(reserve.parent_path().c_str(), &disk) != 0 ||
      freeBytes(disk) <= 2 * kLogReserveBytes) {
    return;
  }
  const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // taken meanwhile, or no room for its entry: tried again at the next start
  if (const int error = ::posix_fallocate(fd, 0, kLogReserveBytes); error != 0) {
    // A reserve without its blocks would be given up for nothing.
    if (::unlink(reserve.c_str()) != 0) {
      log::warning("replica: a reserve without room, %s, stays: %s", reserve.c_str(), std::strerror(errno));
    }
  }
  ::close(fd);
}

}  // namespace

std::string ofAnotherBoot(const char* column) {
  return std::string("(SELECT length(value) > 0 AND value IS NOT ") + column + " FROM state WHERE key = 'boot')";
}

ReplicaDb::Transaction::Transaction(ReplicaDb& db) : db_(db) { began_ = db_.execute("BEGIN IMMEDIATE"); }

ReplicaDb::Transaction::~Transaction() {
  if (!began_ || committed_) return;
  // Made under the lock, and gone before it is let go (see the class's comment).
  db_.mutex_.assertHeld();
  // A failed rollback leaves the transaction open: SQLite rolls it back at the next BEGIN's
  // failure at the latest, and nothing of it was committed.
  if (auto rolledBack = db_.execute("ROLLBACK"); !rolledBack) {
    log::error("replica: a rollback failed: %s", rolledBack.error().describe().c_str());
  }
}

Status ReplicaDb::Transaction::commit() {
  // The constructor needed the lock, and the transaction lives within its scope; the analysis
  // cannot tie this object's db_ to the caller's.
  db_.mutex_.assertHeld();
  Status done = db_.execute("COMMIT");
  committed_ = done.has_value();
  return done;
}

ReplicaDb::ReplicaDb(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>(db)) {
  // Replaces SQLite's automatic checkpoint, which runs inside the commit that crosses its limit.
  sqlite3_wal_hook(db_, &ReplicaDb::walCommitted, this);
  checkpointer_ = std::jthread([this](std::stop_token stop) { checkpointWhenQuiet(stop); });
}

ReplicaDb::~ReplicaDb() {
  checkpointer_.request_stop();  // ends its waits
  checkpointer_.join();
  statements_.reset();
  // Copies what the log still holds; busy only with a statement not given back, which cannot be.
  if (sqlite3_close_v2(db_) != SQLITE_OK) log::error("replica: its database did not close");
  if (wal_ >= 0) ::close(wal_);
}

int ReplicaDb::walCommitted(void* self, sqlite3*, const char*, int pages) {
  auto& db = *static_cast<ReplicaDb*>(self);
  db.commits_.fetch_add(1);
  db.walFrames_.store(pages);
  if (pages >= kCommitCheckpointPages) {
    // Every commit is made under the lock.
    db.mutex_.assertHeld();
    db.checkpoint("a commit's");
    return SQLITE_OK;
  }
  MutexLock lock(db.checkpoint_mutex_);
  db.last_commit_ = std::chrono::steady_clock::now();
  if (pages >= kCheckpointPages && !db.checkpoint_wanted_) {
    db.checkpoint_wanted_ = true;
    db.checkpoint_due_.notifyOne();
  }
  return SQLITE_OK;
}

void ReplicaDb::checkpoint(const char* why) {
  // A checkpoint that cannot run now (a read under way) leaves the log as it is, to be copied by
  // the next one; only a failure is worth a line, once while the same one repeats (a full disk
  // fails every checkpoint until room is made).
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) {
    checkpointFailure_ = SQLITE_OK;
  } else if (std::exchange(checkpointFailure_, rc) != rc) {
    log::warning("replica: %s checkpoint failed: %s", why, lastError(rc).describe().c_str());
  }
}

void ReplicaDb::checkpointWhenQuiet(std::stop_token stop) {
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
    checkpoint("the background");
  }
}

Status ReplicaDb::execute(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  return {};
}

std::int64_t ReplicaDb::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Error ReplicaDb::lastError(int code) const { return sqliteError(db_, code); }

Result<std::unique_ptr<ReplicaDb>> ReplicaDb::open(const std::filesystem::path& file,
                                                   const std::function<Status(ReplicaDb&)>& settle) {
  // The reserve is given up when the replica cannot be opened without it, and taken again once the
  // disk has room for it and as much again (after the log's reserve is taken).
  const std::filesystem::path reserve = file.string() + ".reserve";
  auto opened = openOnce(file, settle);
  if (!opened && errnoFor(opened.error()) == ENOSPC && ::unlink(reserve.c_str()) == 0) {
    commitRemovalIn(file.parent_path());
    opened = openOnce(file, settle);
  }
  if (opened) takeReserve(reserve);
  return opened;
}

Result<std::unique_ptr<ReplicaDb>> ReplicaDb::openOnce(const std::filesystem::path& file,
                                                       const std::function<Status(ReplicaDb&)>& settle) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqliteError(handle, rc);
    sqlite3_close_v2(handle);
    return fail(std::move(error));
  }
  std::unique_ptr<ReplicaDb> db(new ReplicaDb(handle));
  sqlite3_busy_timeout(handle, 5000);
  MutexLock lock(db->mutex_);
  for (const char* sql : {
           // Only this daemon opens its replica: the file lock is taken once, not around every
           // statement, and the WAL needs no shared memory.
           "PRAGMA locking_mode=EXCLUSIVE",
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=NORMAL",
       }) {
    KORVANE_RETURN_IF_ERROR(db->execute(sql));
  }
  KORVANE_RETURN_IF_ERROR(migrate(handle));
  // Also the write that makes sure the log exists, to be synced.
  KORVANE_RETURN_IF_ERROR(settle(*db));
  KORVANE_RETURN_IF_ERROR(db->holdLog(file));
  return db;
}

Status ReplicaDb::holdLog(const std::filesystem::path& file) {
  // What was just made or changed is durable before anything is built on it: the log, and the
  // folder's entries of a new database and log.
  wal_ = ::open((file.string() + "-wal").c_str(), O_RDWR | O_CLOEXEC);
  if (wal_ < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  folder_ = file.parent_path();
  {
    Statement pageSize(*statements_, "PRAGMA page_size");
    if (pageSize.next()) pageSize_ = pageSize.integer(0);
  }
  // The log's first blocks are taken now, beyond its end: SQLite writes it from the start again
  // after each checkpoint, so commits that fit (a removal, a rename, a broker's answer) still go in
  // when the disk is full. A file system without the call just goes without the reserve.
  if (::fallocate(wal_, FALLOC_FL_KEEP_SIZE, 0, kLogReserveBytes) != 0 && errno != EOPNOTSUPP) {
    log::warning("replica: no reserve for its log (%s): %s", file.c_str(), std::strerror(errno));
  }
  KORVANE_RETURN_IF_ERROR(sync());
  if (const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    const int synced = ::fsync(folder);
    const int error = errno;
    ::close(folder);
    if (synced != 0) return fail(errorFromErrno(error, FileOperation::kWrite));
  }
  return {};
}

bool ReplicaDb::roomToGrow(bool resuming) const {
  const std::int64_t kept = resuming ? 2 * kReserveKeptBytes : kReserveKeptBytes;
  struct statvfs disk {};
  if (::statvfs(folder_.c_str(), &disk) != 0) return true;  // nothing known: SQLite tells
  const std::int64_t free = freeBytes(disk);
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

bool ReplicaDb::diskFull() const {
  struct statvfs disk {};
  if (::statvfs(folder_.c_str(), &disk) != 0) return false;
  return freeBytes(disk) < kReserveKeptBytes || !roomToGrow(false);
}

bool ReplicaDb::syncNeeded() const {
  MutexLock lock(sync_mutex_);
  return commits_.load() != synced_;
}

Status ReplicaDb::sync() {
  MutexLock lock(sync_mutex_);
  // Every commit counted so far is in the log; syncing the log makes them durable (the database
  // file is synced by every checkpoint before the log is reused).
  const std::uint64_t target = commits_.load();
  if (target == synced_) return {};
  if (::fdatasync(wal_) != 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
  synced_ = target;
  return {};
}

}  // namespace korvane::daemon::store
